// The PortAudio host against ALSA's null device, configured for this process
// only: listing, opening a call's streams, following the choice, the speaker
// and microphone tests, and closing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/audio.h"
#include "calls/device.h"

namespace lorvane::calls {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CallPortAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("calls-alsa-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "asound.conf") << "</usr/share/alsa/alsa.conf>\n"
                                           "pcm.!default { type plug slave.pcm \"lorvanenull\" }\n"
                                           "pcm.lorvanenull { type null }\n";
    // Read when PortAudio first starts, which is in this process's first test.
    ::setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    host_ = make_portaudio_host();
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static inline fs::path dir_;
  static inline std::shared_ptr<AudioHost> host_;
};

TEST_F(CallPortAudio, ListsDevicesUnderTheHostApiName) {
  auto inputs = list_audio_devices(*host_, Direction::Input);
  auto outputs = list_audio_devices(*host_, Direction::Output);
  ASSERT_FALSE(inputs.empty());
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(inputs[0].id, "ALSA: default");
  EXPECT_TRUE(inputs[0].is_default);
  bool null_listed = false;
  for (auto& e : outputs) {
    EXPECT_EQ(e.id, "ALSA: " + e.name);
    null_listed |= e.name == "lorvanenull";
  }
  EXPECT_TRUE(null_listed);
}

TEST_F(CallPortAudio, CallStreamsOpenSwitchAndClose) {
  choose_devices(std::nullopt, std::nullopt);
  auto io = spawn_audio_thread(host_);
  ASSERT_TRUE(io.ok()) << io.error().text();
  Frame f{};
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(io->capture->capture_frame(f));
    io->playout->playout_frame(f);
    std::this_thread::sleep_for(20ms);  // pacing: frames at about the device's rate
  }
  choose_devices(std::string("ALSA: lorvanenull"), std::string("ALSA: lorvanenull"));
  std::this_thread::sleep_for(300ms);  // pacing: the switch may come before or after the next frame
  EXPECT_TRUE(io->capture->capture_frame(f));
  io->playout->stop_audio_thread();
  io->capture.reset();
  io->playout.reset();
  choose_devices(std::nullopt, std::nullopt);
}

TEST_F(CallPortAudio, SpeakerAndMicrophoneTests) {
  set_audio_host(host_);
  auto tone = dispatch_audio_command("audio_test", nlohmann::json::object());
  ASSERT_TRUE(tone && tone->ok()) << tone->error().text();
  nlohmann::json args = {{"input", "ALSA: lorvanenull"}};
  auto level = dispatch_audio_command("audio_meter", args);
  ASSERT_TRUE(level && level->ok()) << level->error().text();
  EXPECT_EQ(level->value(), 0.0);
  std::this_thread::sleep_for(100ms);  // pacing: some of the device's silence measured
  auto again = dispatch_audio_command("audio_meter", args);
  ASSERT_TRUE(again && again->ok());
  EXPECT_EQ(again->value(), 0.0);  // silence never lights the meter
  // Pacing: the chime and the unpolled meter end before the process does.
  std::this_thread::sleep_for(1500ms);
  set_audio_host(nullptr);
}

}  // namespace
}  // namespace lorvane::calls
