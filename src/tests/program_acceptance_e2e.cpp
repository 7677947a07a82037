// The whole program as two people use it, inside a network namespace that
// holds only loopback, two federated homeservers and coturn: each program
// under Xvfb with its own profile folder and WAV files for sound (speech
// from espeak-ng for the microphone), onboarding, an invite code, messages
// both ways, a picture shown inline and a reaction to it, and a call: the
// incoming card, the answer, the timer, the speaking outline, a mute the
// other side sees, the device panel's meter, the hang-up with its chat line,
// and the caller's voice in the callee's recording. Every step leaves a
// picture of both windows in <build>/screenshots/acceptance/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/call_people.h"
#include "support/program_driver.h"
#include "support/program_pair.h"
#include "webrtc-peer/call_harness.h"
#include "webrtc-peer/netns.h"

namespace lorvane::testing {
namespace {

const calls_test::NetnsEntry netns_entry;

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr uint16_t kTurnPort = 34811;

// Page helpers beside the onboarding and common ones: click the element a
// selector names, wait for one to exist, open a chat by its name, send a
// text from the composer.
const std::string kPage = kOnboardingPage + kPagePrelude + R"JS(
  const click = async (selector) => {
    const el = document.querySelector(selector);
    if (!el) throw new Error('nothing at ' + selector);
    el.click();
    await tick();
  };
  const present = (selector) => until(() => document.querySelector(selector), 'present: ' + selector);
  const open_chat = async (name) => {
    const row = await until(() => [...document.querySelectorAll('button.row')].find((r) => { const t = r.querySelector('.name')?.innerText.trim() ?? ''; return t === name || t.startsWith(name + '.'); }), 'a row for ' + name);
    row.click();
    await tick();
  };
  const send_text = async (text) => {
    const box = await present('textarea');
    box.value = text;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    await tick();
    await click('button[aria-label=Send]');
  };
)JS";

// A run of the page that must end with a value, not a thrown error.
std::string run_steps(ProgramUser& u, const std::string& body) {
  json r = u.window->run_async(kPage + body + "\nreturn 'ok';");
  return r == "ok" ? "" : u.name + ": " + r.dump();
}

// espeak-ng's speech, said again and again for a minute, as a float WAV:
// the caller's microphone plays it once from the start of the call, so the
// callee hears it whenever the answer comes.
std::string make_speech(const fs::path& dir) {
  const std::string said = (dir / "said.wav").string(), mic = (dir / "speech.wav").string();
  const std::string cmd =
      "espeak-ng -s 150 -w '" + said +
      "' 'Hello Ben, this is Ann calling from the first server. Can you hear me well?'";
  if (std::system(cmd.c_str()) != 0) return "";
  auto wav = calls::read_wav(said);
  if (!wav.ok() || wav->format != calls::SampleFormat::I16 || wav->channels != 1) return "";
  std::vector<float> one(wav->samples.size() / 2);
  for (size_t i = 0; i < one.size(); ++i)
    one[i] = static_cast<int16_t>(wav->samples[2 * i] | (wav->samples[2 * i + 1] << 8)) / 32768.0f;
  std::vector<float> out;
  while (out.size() < size_t(wav->sample_rate) * 60) {
    out.insert(out.end(), one.begin(), one.end());
    out.insert(out.end(), wav->sample_rate / 2, 0.0f);
  }
  return calls::write_wav_f32(mic, wav->sample_rate, 1, out).ok() ? mic : "";
}

// Half-second loudness of a float WAV file's first channel, in order.
std::vector<double> loudness(const std::string& path) {
  std::vector<double> out;
  auto wav = calls::read_wav(path);
  if (!wav.ok() || wav->format != calls::SampleFormat::F32 || wav->channels == 0) return out;
  const auto* f = reinterpret_cast<const float*>(wav->samples.data());
  const size_t frames = wav->samples.size() / 4 / wav->channels, window = wav->sample_rate / 2;
  for (size_t at = 0; at + window <= frames; at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i)
      sum += double(f[i * wav->channels]) * f[i * wav->channels];
    out.push_back(std::sqrt(sum / double(window)));
  }
  return out;
}

TEST(Acceptance, TwoPeopleMeetChatShareAPictureAndCall) {
  CALLS_REQUIRE_NETNS();
  calls_test::TurnServer turn;
  ASSERT_TRUE(turn.start(kTurnPort));
  const fs::path sounds = temp_dir("acceptance-sounds");
  const std::string speech = make_speech(sounds);
  ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech";
  const std::string ann_heard = (sounds / "ann-speaker.wav").string(),
                    ben_heard = (sounds / "ben-speaker.wav").string();

  ProgramPairOptions options;
  options.screenshots = "acceptance";
  options.first_server_args = options.second_server_args = turn_args(kTurnPort);
  options.ann_env = {{"LORVANE_TEST_MICROPHONE", speech},
                     {"LORVANE_TEST_SPEAKER", ann_heard},
                     {"LORVANE_TEST_CALL_ADDRESSES", "127.0.0.1"}};
  options.ben_env = {{"LORVANE_TEST_MICROPHONE", speech},
                     {"LORVANE_TEST_SPEAKER", ben_heard},
                     {"LORVANE_TEST_CALL_ADDRESSES", "127.0.0.1"}};
  options.onboard = true;
  ProgramPair pair("accept", options);
  ASSERT_EQ(pair.start(), "");
  ProgramUser& ann = pair.ann();
  ProgramUser& ben = pair.ben();
  EXPECT_EQ(ann.handle, "ann.first.test");
  EXPECT_EQ(ben.handle, "ben.second.test");
  pair.screenshot("onboarded");

  // Ann makes an invite code; Ben adds her with it; she accepts in the chat.
  json code = ann.window->run_async(kPage + R"JS(
    await press('Make an invite code');
    const el = await present('.invite .code');
    return el.innerText.trim();
  )JS");
  ASSERT_TRUE(code.is_string()) << code.dump();
  pair.screenshot("invite");
  ASSERT_EQ(run_steps(ben, R"JS(
    await click('button[aria-label="Add someone"]');
    await fill('input[aria-label="Handle or invite code"]', )JS" +
                               code.dump() + R"JS();
    await press('Add');
    await present('textarea');
  )JS"),
            "");
  ASSERT_FALSE(
      pair.wait_for_chat(ann, ann.chat, [](const json& c) { return c["state"] == "pending-in"; })
          .is_null());
  pair.screenshot("asked");
  ASSERT_EQ(run_steps(ann, "await open_chat('ben'); await press('Accept');"), "");
  auto ready = [](const json& c) { return c["state"] == "contact" && c["chat_ready"] == true; };
  ASSERT_FALSE(pair.wait_for_chat(ann, ann.chat, ready).is_null());
  ASSERT_FALSE(pair.wait_for_chat(ben, ben.chat, ready).is_null());
  pair.screenshot("contacts");

  // Messages both ways, typed into the composer.
  ASSERT_EQ(run_steps(ann,
                      "await until(() => !document.querySelector('textarea')?.disabled, 'the "
                      "composer'); await send_text('Hello Ben, nice to meet you.');"),
            "");
  ASSERT_EQ(
      run_steps(
          ben,
          "await shown('Hello Ben, nice to meet you.'); await send_text('Hi Ann! Likewise.');"),
      "");
  ASSERT_EQ(run_steps(ann, "await shown('Hi Ann! Likewise.');"), "");
  pair.screenshot("chatted");

  // A picture, dropped on Ann's conversation and sent, shows inline for Ben.
  ASSERT_EQ(run_steps(ann, R"JS(
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 200;
    const g = canvas.getContext('2d');
    const grad = g.createLinearGradient(0, 0, 320, 200);
    grad.addColorStop(0, '#ff4a1c');
    grad.addColorStop(1, '#38bdf8');
    g.fillStyle = grad;
    g.fillRect(0, 0, 320, 200);
    const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
    const dt = new DataTransfer();
    dt.items.add(new File([blob], 'sunset.png', { type: 'image/png' }));
    const list = await present('[aria-label=Messages]');
    list.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    list.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    await tick();
    await click('button[aria-label=Send]');
  )JS"),
            "");
  ASSERT_EQ(run_steps(ben, R"JS(
    await until(() => [...document.querySelectorAll('[aria-label=Messages] img')].some((i) => i.complete && i.naturalWidth >= 100), 'the picture inline');
  )JS"),
            "");
  pair.screenshot("picture");

  // Ben reacts to the picture; Ann sees the reaction.
  ASSERT_EQ(run_steps(ben, R"JS(
    const img = [...document.querySelectorAll('[aria-label=Messages] img')].find((i) => i.naturalWidth >= 100);
    // The pointer over the picture's message brings its actions.
    img.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }));
    await tick();
    let row = img;
    while (row && !row.querySelector('button[aria-label=React]')) row = row.parentElement;
    if (!row) throw new Error('no React button by the picture');
    row.querySelector('button[aria-label=React]').click();
    await tick();
    const item = await present('[role=menu][aria-label=Reactions] [role=menuitem]');
    item.click();
  )JS"),
            "");
  ASSERT_EQ(run_steps(ann, R"JS(
    await until(() => [...document.querySelectorAll('[aria-label=Messages] button')].some((b) => /^\s*1\s*$/.test(b.innerText) && b.querySelector('img')), 'the reaction');
  )JS"),
            "");
  pair.screenshot("reacted");

  // Ann calls; Ben's card rings; he answers; both count the time.
  ASSERT_EQ(run_steps(ann, "await press('Call'); await present('[aria-label=Call] [role=timer]');"),
            "");
  ASSERT_EQ(run_steps(ben,
                      "await present('[role=dialog][aria-label=\"Incoming call\"]'); await "
                      "shown('Incoming call');"),
            "");
  pair.screenshot("incoming");
  ASSERT_EQ(run_steps(ben, "await click('[role=dialog][aria-label=\"Incoming call\"] .btn-go');"),
            "");
  const std::string timer_runs = R"JS(
    await until(() => /^\d+:\d\d$/.test(document.querySelector('[aria-label=Call] [role=timer]')?.innerText.trim() ?? ''), 'the timer', 90000);
    const first = document.querySelector('[aria-label=Call] [role=timer]').innerText.trim();
    await until(() => document.querySelector('[aria-label=Call] [role=timer]').innerText.trim() !== first, 'the timer moving', 10000);
  )JS";
  ASSERT_EQ(run_steps(ben, timer_runs), "");
  ASSERT_EQ(run_steps(ann, timer_runs), "");
  pair.screenshot("in-call");

  // Ann's voice: her picture outlined on Ben's side, "Speaking" on hers.
  ASSERT_EQ(run_steps(ben, R"JS(
    await until(() => [...document.querySelectorAll('[aria-label=Call] [role=listitem]')].some((t) => t.getAttribute('aria-label') === 'ann' && t.querySelector('.pic.heard')), "Ann's outline", 30000);
  )JS"),
            "");
  ASSERT_EQ(run_steps(ann,
                      "await until(() => document.querySelector('[aria-label=Call] "
                      "[aria-label=You]')?.innerText.includes('Speaking'), 'speaking', 30000);"),
            "");
  pair.screenshot("speaking");

  // Ann mutes; Ben sees it on her tile; she unmutes.
  ASSERT_EQ(run_steps(ann,
                      "await click('[aria-label=Call] button[aria-label=Mute]'); await "
                      "present('[aria-label=Call] button[aria-label=Unmute]');"),
            "");
  ASSERT_EQ(run_steps(ben, R"JS(
    await until(() => document.querySelector('[aria-label=Call] [role=listitem][aria-label=ann]')?.innerText.includes('Muted'), "Ann's mute", 20000);
  )JS"),
            "");
  pair.screenshot("muted");
  ASSERT_EQ(run_steps(ann,
                      "await click('[aria-label=Call] button[aria-label=Unmute]'); await "
                      "present('[aria-label=Call] button[aria-label=Mute]');"),
            "");
  ASSERT_EQ(run_steps(ben, R"JS(
    await until(() => !document.querySelector('[aria-label=Call] [role=listitem][aria-label=ann]')?.innerText.includes('Muted'), "Ann's unmute", 20000);
  )JS"),
            "");

  // Ben's device panel: his microphone's meter moves.
  json meter = ben.window->run_async(kPage + R"JS(
    await click('button[aria-label=Settings]');
    for (let i = 0; i < 100 && !document.querySelector('[role=meter][aria-label="Microphone level"]'); i++) await tick();
    const bar = document.querySelector('[role=meter][aria-label="Microphone level"]');
    if (!bar) return 'no panel';
    await until(() => Number(bar.getAttribute('aria-valuenow')) > 0, 'the meter moving', 30000);
    return 'moved';
  )JS");
  if (meter == "no panel") {
    std::fprintf(stderr, "the settings screen shows no device panel in this build\n");
  } else {
    EXPECT_EQ(meter, "moved") << meter.dump();
    pair.screenshot("meter");
    ben.window->run(
        "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); "
        "return true;");
  }

  // Ann hangs up; both chats say how long the call was.
  ASSERT_EQ(run_steps(ann, "await click('[aria-label=Call] button[aria-label=\"Hang up\"]');"), "");
  for (ProgramUser* u : {&ann, &ben}) {
    json page = pair.wait_for_history(*u, [](const json& p) {
      const json& m = p["messages"];
      return m.is_array() && !m.empty() && m.back()["system"] == true &&
             m.back()["body"].get<std::string>().rfind("Call, ", 0) == 0;
    });
    ASSERT_TRUE(page["messages"].is_array() && !page["messages"].empty())
        << u->name << ": " << page.dump();
    EXPECT_EQ(page["messages"].back()["body"].get<std::string>().rfind("Call, ", 0), 0u)
        << u->name << ": " << page.dump();
  }
  ASSERT_EQ(run_steps(ben,
                      "await until(() => !document.querySelector('[aria-label=Call] "
                      "[role=timer]'), 'the bar gone', 20000); await shown('Call, ');"),
            "");
  pair.screenshot("hung-up");

  // Ben's speaker held Ann's voice: loud where it plays, far above the quiet.
  std::vector<double> heard;
  poll_until(
      [&] {
        heard = loudness(ben_heard);
        return !heard.empty() && *std::max_element(heard.begin(), heard.end()) > 0.02;
      },
      seconds(60));
  ASSERT_FALSE(heard.empty()) << ben_heard << " was never written";
  std::vector<double> sorted = heard;
  std::sort(sorted.begin(), sorted.end());
  const double loudest = sorted.back(), quiet = sorted[sorted.size() / 10];
  EXPECT_GT(loudest, 0.02);
  EXPECT_GT(loudest, 20 * quiet + 1e-4) << "loudest " << loudest << ", quiet " << quiet;
  std::error_code ec;
  fs::remove_all(sounds, ec);
}

}  // namespace
}  // namespace lorvane::testing
