// The natives over a class set with a Track that lacks _framesCount, an InternalFrame whose
// _dts is an int and an abstract Bounds: the entry points that need those classes fail with
// their own log lines, nothing is left pending and everything else keeps working.
#include "jvmtest.h"

namespace {

// The base SetUp must run first: it pushes the local frame that holds the references made by
// ParsedFixture. The parse returning 0 also shows that feeding data does not depend on the
// malformed classes.
class HostileClassesTest : public JniTest {
  protected:
    jlong handle = 0;
    void SetUp() override {
        JniTest::SetUp();
        handle = ParsedFixture("av_90000_48000.mp4");
    }
};

// GetTrack and GetFrames have to report the same two lines, the inner failure before the outer
// one. The second attempt expects them again, so a failed lookup must not be remembered as a
// usable cache.
TEST_F(HostileClassesTest, TrackWithoutFramesCountFailsAndIsRetried) {
    jobject track = NewObject("com/vexo/mediaformats/mp4/Track");
    const std::vector<LogLine> expected = {
        {0, "TrackClassInfo::Init failed"},
        {0, "Unable to initialize `com/vexo/mediaformats/mp4/Track` class info"}};
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(Native([&] {
            return Java_com_vexo_mediaformats_mp4_Parser_GetTrack(env, nullptr, handle, 1, JNI_TRUE, track);
        })) << "attempt "
            << attempt;
        EXPECT_EQ(Logged(), expected) << "attempt " << attempt;
        EXPECT_FALSE(Native([&] {
            return Java_com_vexo_mediaformats_mp4_Parser_GetFrames(env, nullptr, handle, 1, track);
        })) << "attempt "
            << attempt;
        EXPECT_EQ(Logged(), expected) << "attempt " << attempt;
    }
    // AllocObject leaves fields at zero, so 0 here means the native wrote no id, although track 1
    // was requested.
    EXPECT_EQ(IntField(track, "_id"), 0) << "the Track object stays untouched";
}

// The track argument is null as well, yet only the frame class may be reported.
TEST_F(HostileClassesTest, FrameWithAnIntDtsFails) {
    jobject frame = NewObject("com/vexo/mediaformats/mp4/InternalFrame");
    EXPECT_FALSE(Native([&] {
        return Java_com_vexo_mediaformats_mp4_Parser_GetFrame(env, nullptr, handle, 1, 0, nullptr, frame);
    }));
    EXPECT_EQ(Logged(),
              (std::vector<LogLine>{
                  {0, "FrameClassInfo::Init failed"},
                  {0, "Unable to initialize `com/vexo/mediaformats/mp4/InternalFrame` class info"}}));
    EXPECT_EQ(LongField(frame, "_dataOffset"), 0);
}

// Instantiating an abstract class makes the virtual machine throw. Native() checks that the
// exception was cleared, and the second round expects the same single line.
TEST_F(HostileClassesTest, AbstractBoundsFailsTheInfo) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetInfo(env, nullptr, handle); }),
                  nullptr);
        EXPECT_EQ(Logged(),
                  (std::vector<LogLine>{{6, "Exception occurred while instantiating a java Bounds"}}))
            << "attempt " << attempt;
    }
}

// The failing GetInfo comes first on purpose of order: the later calls use the same handle and
// must still succeed after it.
TEST_F(HostileClassesTest, EverythingElseKeepsWorking) {
    jobject info =
        Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetInfo(env, nullptr, handle); });
    EXPECT_EQ(info, nullptr);
    jintArray ids =
        Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetTrackIds(env, nullptr, handle); });
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(env->GetArrayLength(ids), 2);
    jobject buffer =
        Native([&] { return Java_com_vexo_mediaformats_mp4_Parser_GetJNIBuffer(env, nullptr, handle); });
    EXPECT_NE(buffer, nullptr);
    // The code is 0x80050002 read as a signed 32-bit number.
    EXPECT_EQ(JavaText(Java_com_vexo_mediaformats_mp4_Utils_getErrorDescription(env, nullptr, -2147155966)),
              "JNI invalid function parameters");
}

}  // namespace
