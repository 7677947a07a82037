// The readers of received content on their own: media references (and the
// download side's record reader, which must judge them alike), previews,
// group pictures and whether details changed, add requests and the
// notification text for attachments.
#include <gtest/gtest.h>

#include "client/chats.h"
#include "client/content.h"
#include "client/media.h"
#include "lv/codec.h"

namespace lorvane {
namespace {

// Builds a valid media reference with some fields changed: a value replaces or adds a field, and
// nullopt leaves it out. With {"size", nullopt} the other four fields remain; with {"extra", 1}
// there are six.
JsonValue ref_with(
    std::initializer_list<std::pair<std::string, std::optional<JsonValue>>> changes) {
  JsonValue r = json_object({{"server", json_text("hs.test")},
                             {"id", JsonValue::bytes(lv::Bytes(16, 1))},
                             {"key", JsonValue::bytes(lv::Bytes(16, 2))},
                             {"sha256", JsonValue::bytes(lv::Bytes(32, 3))},
                             {"size", json_uint(10)}});
  // Changed fields are left out of this first pass and appended by the second, so they end up
  // last, whatever their place was.
  JsonValue out = JsonValue::map();
  for (auto& [k, v] : r.as_map()) {
    bool replaced = false;
    for (auto& [name, value] : changes)
      if (name == k) replaced = true;
    if (!replaced) out.push_member(k, clone_json_value(v));
  }
  // The elements of an initializer list are const, so the values are cloned and can't be moved
  // out.
  for (auto& [name, value] : changes)
    if (value) out.push_member(name, clone_json_value(*value));
  return out;
}

// Gives success a text too, so that one column of a table can hold either outcome.
std::string status_text(const lv::Status& s) { return s.ok() ? "ok" : s.error().text(); }

TEST(ContentReaders, MediaReferences) {
  const std::string malformed = "a malformed media-ref";
  struct Case {
    const char* what;
    JsonValue ref;
    std::string error;
  };
  // Each row changes one thing in a valid reference, so its error can only come from that. The
  // rows sit right at the limits: 16 bytes for id and key, 32 for the hash, and 64 * 1024 * 1024 =
  // 67108864 for the size. A field of the wrong type gets the same "missing" text as an absent
  // one, except for the optional name and mime, which have their own.
  Case cases[] = {
      {"a whole reference", ref_with({}), "ok"},
      {"with name and mime",
       ref_with({{"name", json_text("a.txt")}, {"mime", json_text("text/plain")}}), "ok"},
      {"not an object", json_text("x"), "missing text field \"server\""},
      {"no server", ref_with({{"server", std::nullopt}}), "missing text field \"server\""},
      {"a server with a slash", ref_with({{"server", json_text("hs.test/x")}}),
       "a media-ref with a bad server"},
      {"an empty server", ref_with({{"server", json_text("")}}), "a media-ref with a bad server"},
      {"a 15-byte id", ref_with({{"id", JsonValue::bytes(lv::Bytes(15, 1))}}), malformed},
      {"an id that isn't base64url", ref_with({{"id", json_text("a=")}}),
       "missing byte field \"id\""},
      {"a 17-byte key", ref_with({{"key", JsonValue::bytes(lv::Bytes(17, 1))}}), malformed},
      {"a 31-byte hash", ref_with({{"sha256", JsonValue::bytes(lv::Bytes(31, 1))}}), malformed},
      {"64 MiB", ref_with({{"size", json_uint(67108864)}}), "ok"},
      {"one byte more", ref_with({{"size", json_uint(67108865)}}), malformed},
      {"a size that's text", ref_with({{"size", json_text("10")}}), "missing uint field \"size\""},
      {"a mime that's a number", ref_with({{"mime", json_uint(3)}}),
       "a media-ref's mime isn't text"},
      {"a name that's null", ref_with({{"name", JsonValue()}}), "a media-ref's name isn't text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status_text(parse_media_ref(c.ref)), c.error);
    // The download side takes exactly what the readers take.
    auto record = read_media_ref(c.ref);
    EXPECT_EQ(record.ok() ? std::string("ok") : record.error().text(), c.error);
  }
  auto record = read_media_ref(ref_with({{"name", json_text("a.txt")}}));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->server, "hs.test");
  EXPECT_EQ(record->size, 10u);
  EXPECT_EQ(record->name, "a.txt");
  // An absent optional field stays unset and doesn't become an empty text.
  EXPECT_FALSE(record->mime);

  // A list is kept as it came, or fails with its first bad element.
  std::vector<JsonValue> refs;
  // The unknown field has to survive, as the list is handed on in its original form and not
  // rebuilt from the fields the reader knows.
  refs.push_back(ref_with({{"extra", json_uint(1)}}));
  refs.push_back(ref_with({{"name", json_text("b")}}));
  // Works on a clone, because `refs` is compared below and then extended for the failing case.
  auto kept = collect_media_refs(clone_json_values(refs));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(write_json_text(JsonValue::array(std::move(*kept))).value(),
            write_json_text(JsonValue::array(clone_json_values(refs))).value());
  // Two bad elements with different errors: the short id gives the malformed text, the empty
  // server would give "a media-ref with a bad server". Getting the former shows that the first bad
  // element decides.
  refs.push_back(ref_with({{"id", JsonValue::bytes(lv::Bytes(3, 1))}}));
  refs.push_back(ref_with({{"server", json_text("")}}));
  EXPECT_EQ(collect_media_refs(std::move(refs)).error().text(), malformed);
}

TEST(ContentReaders, Previews) {
  struct Case {
    const char* what;
    JsonValue preview;
    std::string error;
  };
  // Only the url is required, and it need only be text: an empty one passes. Unknown fields are
  // ignored, while an image must pass the media reference rules and fails with their error.
  Case cases[] = {
      {"only a url", json_object({{"url", json_text("https://a.test")}}), "ok"},
      {"everything, and more",
       json_object({{"url", json_text("")},
                    {"title", json_text("t")},
                    {"desc", json_text("d")},
                    {"image", ref_with({})},
                    {"other", json_uint(1)}}),
       "ok"},
      {"not a map", JsonValue::array(), "a preview that isn't a map"},
      {"no url", json_object({{"title", json_text("t")}}), "missing text field \"url\""},
      {"a number as title", json_object({{"url", json_text("u")}, {"title", json_uint(1)}}),
       "a preview's title isn't text"},
      {"a map as desc", json_object({{"url", json_text("u")}, {"desc", JsonValue::map()}}),
       "a preview's desc isn't text"},
      {"a bad image",
       json_object({{"url", json_text("u")}, {"image", ref_with({{"size", std::nullopt}})}}),
       "missing uint field \"size\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status_text(validate_preview_object(c.preview)), c.error);
  }
  std::vector<JsonValue> five;
  // The urls are "0" to "4". After taking three, the last one left is "2", which shows that the
  // list is cut at its end and keeps its order.
  for (int i = 0; i < 5; ++i) five.push_back(json_object({{"url", json_text(std::to_string(i))}}));
  std::vector<JsonValue> three = take_values(collect_previews(std::move(five)).value(), 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(json_get_text(three[2], "url").value(), "2");
  // Fewer values than the limit is no error.
  EXPECT_EQ(take_values({}, 3).size(), 0u);
  // One bad element fails the whole list, even after a good one.
  std::vector<JsonValue> bad;
  bad.push_back(json_object({{"url", json_text("u")}}));
  bad.push_back(json_uint(4));
  EXPECT_EQ(collect_previews(std::move(bad)).error().text(), "a preview that isn't a map");
}

TEST(ContentReaders, GroupPicturesAndDetails) {
  auto meta = [](JsonValue avatar) { return json_object({{"avatar", std::move(avatar)}}); };
  auto avatar = [](std::string mime, size_t n) {
    return json_object({{"mime", json_text(mime)}, {"data", JsonValue::bytes(lv::Bytes(n, 7))}});
  };
  struct Case {
    const char* what;
    JsonValue content;
    std::string error;
  };
  // The limit is 256 * 1024 = 262144 bytes. An empty picture gets the same text as one that is too
  // big, and the SVG is only 10 bytes, so its type alone is what gets it refused.
  Case cases[] = {
      {"exactly 256 KiB", meta(avatar("image/png", 262144)), "ok"},
      {"one byte more", meta(avatar("image/webp", 262145)), "a group picture is at most 256 KiB"},
      {"no bytes", meta(avatar("image/gif", 0)), "a group picture is at most 256 KiB"},
      {"SVG", meta(avatar("image/svg+xml", 10)), "a group picture is a PNG, JPEG, WebP, or GIF"},
      {"not an object", meta(json_uint(1)), "missing text field \"mime\""},
      {"data that isn't bytes",
       meta(json_object({{"mime", json_text("image/png")}, {"data", json_uint(1)}})),
       "missing byte field \"data\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_group_picture(c.content);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().text(), c.error);
  }

  const ChatPicture set{"image/png", lv::Bytes(4, 1)};
  auto read = [&](JsonValue content) { return read_group_picture(content).value(); };
  // No avatar: never a change. Null: a removal only when a picture is set.
  EXPECT_FALSE(picture_if_changed(read(JsonValue::map()), set));
  // The result is an optional within an optional. An empty outer one means no change, a set outer
  // one with nothing inside means the picture is removed, and both set means a new picture.
  auto removed = picture_if_changed(read(meta(JsonValue())), set);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->has_value());
  EXPECT_FALSE(picture_if_changed(read(meta(JsonValue())), std::nullopt));
  // The same picture is no change; another type or other bytes is.
  auto same = [&](std::string mime) {
    return meta(
        json_object({{"mime", json_text(mime)}, {"data", JsonValue::bytes(lv::Bytes(4, 1))}}));
  };
  // `same` repeats the four bytes of `set`, so in these two checks the type alone makes the
  // difference.
  EXPECT_FALSE(picture_if_changed(read(same("image/png")), set));
  auto other = picture_if_changed(read(same("image/jpeg")), set);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->mime, "image/jpeg");

  EXPECT_EQ(text_if_changed("Climbers", "Hikers"), "Climbers");
  // An empty text is a real change, which clears the old one. Only nullopt means that the text
  // wasn't sent.
  EXPECT_EQ(text_if_changed("", "Hikers"), "");
  EXPECT_FALSE(text_if_changed("Hikers", "Hikers"));
  EXPECT_FALSE(text_if_changed(std::nullopt, "Hikers"));
}

TEST(ContentReaders, IdsLookupsAndTheAttachmentText) {
  std::vector<StoredMessage> messages(3);
  messages[0].id = encode_id(lv::Bytes(16, 1));
  messages[1].id = encode_id(lv::Bytes(16, 2));
  messages[1].extras.change().add_who = "gv:someone";
  // Shares its id with the first message, so the lookup below shows that the earliest match is
  // returned.
  messages[2].id = messages[0].id;
  // 16 bytes are 128 bits, which take 22 base64url characters without padding.
  EXPECT_EQ(messages[0].id.size(), 22u);
  // Compares addresses: the result points into the vector itself, so it is valid only until the
  // vector reallocates or the message is removed.
  EXPECT_EQ(find_message(messages, messages[0].id), &messages[0]);
  EXPECT_FALSE(find_message(messages, "nope"));
  // The message exists but has no `add_who`, so it isn't an add request and isn't found as one.
  EXPECT_FALSE(find_add_request(messages, messages[0].id));
  EXPECT_EQ(find_add_request(messages, messages[1].id), &messages[1]);
  EXPECT_TRUE(has_message(messages, messages[1].id));

  // Reads the field "target" unless another name is given, and turns the raw bytes into the text
  // form that stored messages use as their id.
  EXPECT_EQ(read_target_id(json_object({{"target", JsonValue::bytes(lv::Bytes(16, 2))}})).value(),
            messages[1].id);
  EXPECT_EQ(read_target_id(json_object({{"upto", json_uint(3)}}), "upto").error().text(),
            "missing byte field \"upto\"");

  const std::string clip = "\xF0\x9F\x93\x8E ";
  // Both kinds of slash separate folders, whatever the platform, so only the last part of a
  // sender's path is shown.
  EXPECT_EQ(files_summary({ref_with({{"name", json_text("C:\\Users\\x/notes/plan.pdf")}})}),
            clip + "plan.pdf");
  // A name of ".." leaves nothing to show as a file name, so the general word stands in.
  EXPECT_EQ(files_summary({ref_with({{"name", json_text("..")}})}), clip + "file");
  EXPECT_EQ(files_summary({ref_with({}), ref_with({})}), clip + "2 files");
}

}  // namespace
}  // namespace lorvane
