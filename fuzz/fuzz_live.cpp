// Live input: chunks, updates, releases, window drops and queries interleaved as the input's last
// bytes say, under both rule sets. Aborts on a broken invariant of the live index.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "mp4parser.h"

namespace {

using vexo::mp4parser::fragment_t;
using vexo::mp4parser::frame_t;
using vexo::mp4parser::MP4Parser;
using vexo::mp4parser::RuleSet;
using vexo::mp4parser::update_t;

[[noreturn]] void Broken(const char* what) {
    fprintf(stderr, "broken invariant: %s\n", what);
    abort();
}

void Expect(bool ok, const char* what) {
    if (!ok) Broken(what);
}

// The lists agree with each other, with the held fragments and with the last update.
void CheckIndex(MP4Parser& parser) {
    uint64_t listed = 0;
    for (const auto& entry : parser.GetTracks()) {
        const auto& frames = parser.GetFrames(entry.first);
        listed += frames.size();
        for (size_t i = 1; i < frames.size(); ++i) {
            Expect(!vexo::mp4parser::CompareFrames(frames[i], frames[i - 1]), "a track's list out of order");
        }
    }
    const auto& all = parser.GetAllFrames();
    Expect(all.size() == listed, "merged list size");
    for (size_t i = 1; i < all.size(); ++i) {
        Expect(!vexo::mp4parser::CompareFrames(all[i], all[i - 1]), "merged list out of order");
    }
    const update_t& update = parser.GetLastUpdate();
    uint64_t added = 0;
    for (const auto& entry : update.tracks) {
        added += entry.second.count;
        Expect(entry.second.from + entry.second.count <= parser.GetFrames(entry.first).size(),
               "update range");
    }
    Expect(added == update.framesAdded, "update count");
    const uint64_t first = parser.GetFirstFragment();
    for (uint64_t i = first; i < first + parser.GetFragmentCount(); ++i) {
        const fragment_t* fragment = parser.GetFragment(i);
        Expect(fragment != nullptr && fragment->index == i, "held fragment");
        for (const auto& entry : fragment->frames) {
            // Touch each frame of the fragment: they must all be live objects.
            for (uint64_t f = 0; f < entry.second.count; ++f) {
                Expect(entry.second.first[f].trackId == entry.first, "fragment frame of another track");
            }
        }
    }
    Expect(parser.GetFragment(first + parser.GetFragmentCount()) == nullptr, "fragment past the held ones");
}

// The same read through the copies, which leave frames held as records unbuilt: each track's
// frames and the merged ones in order, the counts, the update and the held fragments agreeing.
void CheckCopies(MP4Parser& parser) {
    constexpr uint64_t kBatch = 64;
    frame_t batch[kBatch];
    uint64_t listed = 0;
    for (const auto& entry : parser.GetTracks()) {
        const uint64_t count = parser.CountFrames(entry.first);
        Expect(count == entry.second->framesCount, "a track's count");
        frame_t previous;
        uint64_t from = 0;
        for (uint64_t n; (n = parser.CopyFrames(entry.first, from, kBatch, batch)) != 0; from += n) {
            for (uint64_t i = 0; i < n; ++i) {
                Expect(batch[i].trackId == entry.first, "a copied frame of another track");
                Expect(from + i == 0 || !vexo::mp4parser::CompareFrames(&batch[i], &previous),
                       "a track's copies out of order");
                previous = batch[i];
            }
        }
        Expect(from == count, "a track's copies");
        listed += count;
    }
    frame_t previous;
    uint64_t from = 0;
    for (uint64_t n; (n = parser.CopyMergedFrames(from, kBatch, batch)) != 0; from += n) {
        for (uint64_t i = 0; i < n; ++i) {
            Expect(from + i == 0 || !vexo::mp4parser::CompareFrames(&batch[i], &previous),
                   "merged copies out of order");
            previous = batch[i];
        }
    }
    Expect(from == listed, "merged copies");
    const update_t& update = parser.GetLastUpdate();
    for (const auto& entry : update.tracks) {
        Expect(entry.second.from + entry.second.count <= parser.CountFrames(entry.first), "update range");
    }
    const uint64_t first = parser.GetFirstFragment();
    for (uint64_t f = first; f < first + parser.GetFragmentCount(); ++f) {
        std::map<uint32_t, uint64_t> counts;
        vexo::mp4parser::bounds_t bounds;
        Expect(parser.CountFragmentFrames(f, counts) && parser.GetFragmentBounds(f, bounds), "held fragment");
        for (const auto& entry : counts) {
            uint64_t copied = 0;
            for (uint64_t n; (n = parser.CopyFragmentFrames(f, entry.first, copied, kBatch, batch)) != 0;
                 copied += n) {
                for (uint64_t i = 0; i < n; ++i)
                    Expect(batch[i].trackId == entry.first, "fragment frame of another track");
            }
            Expect(copied == entry.second, "a fragment's copies");
        }
    }
    std::map<uint32_t, uint64_t> counts;
    Expect(!parser.CountFragmentFrames(first + parser.GetFragmentCount(), counts),
           "fragment past the held ones");
}

// A frame's bytes come back equal to the input, or not at all (released, or past what was fed).
void CheckFrameBytes(MP4Parser& parser, const uint8_t* input, uint64_t fed, uint64_t pick) {
    const auto& all = parser.GetAllFrames();
    if (all.empty()) return;
    const frame_t* f = all[pick % all.size()];
    ErrorCode err = 0;
    const uint8_t* bytes = parser.GetData(nullptr, f->data.offset, f->data.size, err);
    if (bytes == nullptr) {
        Expect(err != 0, "GetData returned null without a code");
        return;
    }
    Expect(f->data.offset <= fed && f->data.size <= fed - f->data.offset, "GetData past the input");
    Expect(memcmp(bytes, input + f->data.offset, f->data.size) == 0, "GetData bytes differ from the input");
}

void Run(const uint8_t* data, size_t size, RuleSet rules) {
    // The last bytes are the script, the rest the stream.
    const size_t scriptSize = size < 16 ? size / 2 : std::min<size_t>(size / 8, 256);
    const uint8_t* script = data + size - scriptSize;
    const uint64_t streamSize = size - scriptSize;
    ErrorCode err = 0;
    MP4Parser* parser = MP4Parser::GetInstance(err);
    parser->SetInputRules(static_cast<uint32_t>(rules));
    parser->FeedDataBegin();
    uint64_t fed = 0;
    bool indexed = false;  // the last update succeeded: the index is whole
    bool everIndexed = false;
    uint64_t indexedEnd = 0;  // where the index ended after the last update that succeeded
    ErrorCode failure = 0;    // what the stream failed with after a good update
    for (size_t i = 0; i + 1 < scriptSize || fed < streamSize; i += 2) {
        const uint8_t op = i + 1 < scriptSize ? script[i] : 0;
        const uint8_t arg = i + 1 < scriptSize ? script[i + 1] : 255;
        switch (op % 8) {
            case 0:
            case 1:
            case 2: {
                const uint64_t length =
                    std::min<uint64_t>(streamSize - fed, 1 + arg * (op % 3 == 2 ? 97 : 3));
                Expect(parser->FeedDataChunk(data + fed, length) == 0, "chunk refused");
                fed += length;
                break;
            }
            case 3:
            case 4: {
                const ErrorCode code = parser->FeedDataUpdate();
                indexed = code == 0;
                if (indexed) {
                    // The copies first: frames held as records stay so until something builds them.
                    CheckCopies(*parser);
                    if (arg & 1) CheckIndex(*parser);
                    everIndexed = true;
                    indexedEnd = fed - parser->GetIncompleteTailSize();
                } else if (everIndexed) {
                    // Once indexed, a stream waits for nothing: it fails for good, with one code,
                    // and keeps what the last good update indexed, up to where that ended.
                    Expect(code != vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_NEED_MORE_DATA),
                           "an update after a good one asks for more data");
                    Expect(failure == 0 || code == failure, "a failed stream changed its code");
                    failure = code;
                    Expect(fed - parser->GetIncompleteTailSize() == indexedEnd,
                           "a failed update moved the tail");
                }
                break;
            }
            case 5: {
                vexo::mp4parser::bounds_t held;
                if (parser->GetFragmentBounds(parser->GetFirstFragment() + arg % 4, held))
                    parser->ReleaseDataBefore(held.offset);
                // Any offset: refused beyond what was parsed, never a crash.
                parser->ReleaseDataBefore(fed * arg / 255);
                break;
            }
            case 6:
                parser->DropFragmentsBefore(parser->GetFirstFragment() + arg % 3);
                if (indexed) CheckCopies(*parser);
                if (indexed && (arg & 4)) CheckIndex(*parser);
                break;
            default:
                if (arg & 1) {
                    CheckFrameBytes(*parser, data, fed, arg * 7919u);
                    parser->GetFrameAt(arg);
                }
                break;
        }
    }
    if (parser->FeedDataUpdate() == 0) {
        CheckCopies(*parser);
        CheckIndex(*parser);
    }
    parser->FeedDataEnd();
    CheckFrameBytes(*parser, data, fed, 0);
    MP4Parser::ReleaseInstance(parser);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) Run(data, size, rules);
    return 0;
}
