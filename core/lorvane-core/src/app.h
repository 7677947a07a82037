// The core's command entry: the table of named commands the web interface
// sends through the shell, with each command's account rule and handler, the
// readers of the commands' arguments, and the commands the entry carries out
// itself (account, onboarding, drafts, stream hold, own chain).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/chats.h"
#include "client/messages.h"
#include "client/mod.h"
#include "json.h"
#include "lorvane/answer.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

using core::Answer;

// Runs one named command on the profile's client (locked by the caller for
// the whole call): the bridge's answer, or the error.
lv::Result<Answer> dispatch_reply(Client& client, std::string_view name,
                                  const nlohmann::json& args);
// The same with the answer as a value (a written one read back), for the
// callers that look inside answers.
lv::Result<nlohmann::json> dispatch_command(Client& client, std::string_view name,
                                            const nlohmann::json& args);

// The home server the client's account lives at; empty without an account.
std::string home_of(const Client& client);
// After work that may have finished a move (a command, a sign-in, a sync
// pass): the page's stream was opened at the old home, which carries nothing
// for the account any more, so it no longer counts as open and the inbox is
// read from the new home by polling until the page's stream opens there.
void forget_stream_if_moved(Client& client, std::string_view home_before);
// The save at the end of an entry's work (a command, a sync pass, call
// housekeeping): what the work changed goes to disk, files it didn't change
// are skipped. Runs after failed work too, which may have changed the state
// before it failed. Nothing without an account.
lv::Status save_after_work(Client& client);

// ---- The command table

// needs_account: the entry refuses it without an account, before any argument
// is read. checks_account_itself: it needs one too, but the handler checks once
// the arguments it reads first are read (so a missing argument shows even on
// an empty client). no_account: it works without an account.
enum class AccountRule : uint8_t { needs_account, checks_account_itself, no_account };

// A command's handler: most answer with a value, the views with their
// written text.
class CommandHandler {
 public:
  using Value = lv::Result<nlohmann::json> (*)(Client&, const nlohmann::json& args);
  using Written = lv::Result<Answer> (*)(Client&, const nlohmann::json& args);
  constexpr CommandHandler(Value f) : value_(f) {}      // NOLINT(google-explicit-constructor)
  constexpr CommandHandler(Written f) : written_(f) {}  // NOLINT(google-explicit-constructor)
  lv::Result<Answer> operator()(Client& client, const nlohmann::json& args) const {
    if (written_) return written_(client, args);
    return core::answer_of(value_(client, args));
  }

 private:
  Value value_ = nullptr;
  Written written_ = nullptr;
};

struct CommandRow {
  std::string_view name;
  AccountRule account;
  CommandHandler handler;
  // The argument keys the command reads, separated by spaces; "?" after a
  // key: the page may leave it out (it is set by the shell, or only when
  // known).
  std::string_view keys;
};

// Every command, in a fixed order; names are unique and case-sensitive.
std::span<const CommandRow> command_table();
// The row of exactly that name, or null.
const CommandRow* find_command(std::string_view name);

// ---- Argument readers (arguments that aren't an object have no members)

// While one lives, every key the readers below are asked for in `args` (that
// object itself, not what it holds) on its thread is noted in it: how a row's
// declared keys are checked against what its handler reads.
class ArgKeyLog {
 public:
  explicit ArgKeyLog(const nlohmann::json& args);
  ~ArgKeyLog();
  ArgKeyLog(const ArgKeyLog&) = delete;
  ArgKeyLog& operator=(const ArgKeyLog&) = delete;
  const std::set<std::string, std::less<>>& keys() const { return keys_; }

 private:
  friend void note_arg_key(const nlohmann::json& args, std::string_view key);
  const nlohmann::json& args_;
  std::set<std::string, std::less<>> keys_;
  ArgKeyLog* outer_;
};

// "missing argument " and the quoted key.
lv::Error missing_argument(std::string_view key);
// "not signed in".
lv::Error not_signed_in();
// The account, or "not signed in".
lv::Result<AccountState*> signed_in(Client& client);

// key*: a text member, else missing_argument.
lv::Result<std::string_view> required_string_arg(const nlohmann::json& args, std::string_view key);
// key?: a text member, else none.
std::optional<std::string_view> optional_string_arg(const nlohmann::json& args,
                                                    std::string_view key);
// key: bool: a boolean member, else false.
bool bool_arg(const nlohmann::json& args, std::string_view key);
// key: bool!: a boolean member, else missing_argument.
lv::Result<bool> required_bool_arg(const nlohmann::json& args, std::string_view key);
// A boolean member, else none (call_settings: absent means unchanged).
std::optional<bool> optional_bool_arg(const nlohmann::json& args, std::string_view key);
// key: uint: a non-negative integer member, else none.
std::optional<uint64_t> uint_arg(const nlohmann::json& args, std::string_view key);
// key: texts: the text elements of an array member in order, else empty.
std::vector<std::string> texts_arg(const nlohmann::json& args, std::string_view key);
// key: any: the member, or null when absent.
const nlohmann::json* any_arg(const nlohmann::json& args, std::string_view key);

// Standard base64 with padding; "bad file data".
lv::Result<lv::Bytes> decode_base64_file(std::string_view text);

// send's `preview`: used only when it is an object; its image only when it is
// an object of one of the four web image types (silently dropped otherwise).
using PreviewImageArg = PreviewImage;
using PreviewArg = PreviewInput;
lv::Result<std::optional<PreviewArg>> preview_arg(const nlohmann::json& args);

// group_picture's `picture`: none (missing or null) removes the picture;
// "missing mime", "missing data", "bad file data".
lv::Result<std::optional<ChatPicture>> picture_arg(const nlohmann::json& args);

// send_files' `files`: an array (else missing_argument "files") of objects
// {name (missing: "file"), mime, data}.
struct FileArg {
  std::string name, mime;
  lv::Bytes data;
};
lv::Result<std::vector<FileArg>> files_arg(const nlohmann::json& args);

// publish_profile's `avatar`: "remove" removes, an object {mime, data} sets,
// anything else keeps the current picture.
struct AvatarArg {
  enum class Change : uint8_t { keep, remove, set };
  Change change = Change::keep;
  std::string mime;
  lv::Bytes data;
};
lv::Result<AvatarArg> avatar_arg(const nlohmann::json& args);

// remove_device's `key`: hexadecimal of either case; the decoding error, or
// "bad device key" for anything but 32 bytes.
lv::Result<Key32> device_key_arg(const nlohmann::json& args);

// ---- Replies the entry builds itself

// own_chain: {id, entries} from the freshly fetched and validated own chain.
lv::Result<nlohmann::json> own_chain_reply(AccountState& account);

// link_preview, which needs no client: {url, title, desc, image: {mime, data}
// or null}, the picture in standard base64.
lv::Result<nlohmann::json> link_preview_reply(std::string_view url);

}  // namespace lorvane
