#pragma once
// Synthetic MP4: H.264-like video and AAC-like audio, written with the boxes a real muxer emits.
// Fragmented (one fragment per second, or per slice of one, holding one traf per track) or progressive.
#include <cstdint>
#include <string>
#include <vector>

namespace vexo {
namespace synth {

struct SynthOptions {
    uint32_t seconds = 3600;
    bool video = true;
    bool audio = true;
    // Defaults keep an hour under 200 MB while a keyframe stays ~8x a delta frame.
    uint32_t keyframeBytes = 10000;
    uint32_t deltaFrameBytes = 1300;
    uint32_t audioFrameBytes = 180;
    uint32_t keyframeInterval = 60;  // frames: one keyframe every 2 s at 30 fps
    bool wideDecodeTimes = true;     // tfdt version 1 (64-bit) rather than version 0
    // Fragments a second (chunks a track and second when progressive): a divisor of the 30 video
    // frames, so each holds the same number of them; 30 gives one video frame a fragment.
    uint32_t fragmentsPerSecond = 1;
};

// Whether `n` fragments a second divide the video frames of a second evenly.
bool ValidFragmentsPerSecond(uint32_t n);

// Frame rates and clocks of the generated tracks.
constexpr uint32_t kVideoTrackId = 1;
constexpr uint32_t kAudioTrackId = 2;
constexpr uint32_t kVideoTimescale = 90000;
constexpr uint32_t kVideoFrameTicks = 3000;  // 30 fps
constexpr uint32_t kAudioTimescale = 48000;
constexpr uint32_t kAudioFrameTicks = 1024;

struct SynthSummary {
    uint64_t videoFrames = 0;
    uint64_t audioFrames = 0;
    uint64_t fragments = 0;
    uint64_t Frames() const { return videoFrames + audioFrames; }
};

// Builds the whole file in memory; `summary`, when given, receives the counts.
std::vector<uint8_t> BuildFragmentedFile(const SynthOptions& options, SynthSummary* summary = nullptr);

// The same samples as a progressive file, as a camera or ffmpeg without faststart writes it: ftyp,
// one mdat holding a chunk per track and second, then the moov whose sample tables (stts, ctts,
// stss, stsc, stsz, stco) list every sample. No fragments; `summary.fragments` is 0.
std::vector<uint8_t> BuildProgressiveFile(const SynthOptions& options, SynthSummary* summary = nullptr);

// Writes `bytes` to `path`; false with errno set when the file cannot be written.
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A synthetic input held in memory and, once asked for, as a temporary file of the same bytes
// (read from the page cache after the first feed); the file is removed with the input.
struct SynthInput {
    std::vector<uint8_t> bytes;
    SynthSummary summary;

    SynthInput() = default;
    SynthInput(const SynthInput&) = delete;
    SynthInput& operator=(const SynthInput&) = delete;
    ~SynthInput();
    // Writes the file on first use, under a name holding `tag` and the process ID; its path, empty
    // when it cannot be written.
    const std::string& File(const std::string& tag);
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace synth
}  // namespace vexo
