// A TRAK class that cannot be instantiated fails the whole Info: a track entry mapped to null
// would tell Java that the track exists without describing it.
#include "jvmtest.h"

namespace {

class AbstractTrakTest : public JniTest {};

TEST_F(AbstractTrakTest, InfoIsRefusedRatherThanHoldingNullTracks) {
    jlong handle = ParsedFixture("av_90000_48000.mp4");
    EXPECT_EQ(Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetInfo(env, nullptr, handle); }),
              nullptr);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{6, "Exception occurred while instantiating a java TRAK"}}));
}

TEST_F(AbstractTrakTest, InfoWithoutTracksStillWorks) {
    jlong handle = NewParser();
    EXPECT_NE(Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetInfo(env, nullptr, handle); }),
              nullptr);
}

}  // namespace
