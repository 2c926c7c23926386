/*
 * Checks the process-wide registry that turns an error code into text through the function
 * registered for its module, and the record each thread keeps of where it last raised an error.
 * Most registry tests run with a test module registered by the fixture and removed after. The
 * lifecycle test empties the registry and has to put the errno module back for the tests that
 * follow.
 */
#include "common/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

const uint16_t kTestModule = 9;
const char kUnknown[] = "### UNKNOWN ERROR CODE ###";
const char kDuplicate[] = "Module already registered or NULL function provided";

// Codes past the end get the last entry, so 2, 3 and 0xFFFF all read "unknown".
const char* const kTestTable[] = {"OK", "first", "unknown"};
const char* DescribeTest(uint16_t code) {
    return DescribeFromTable(kTestTable, code);
}
// Its text differs from the table's, so a duplicate that replaced the first registration would
// show.
const char* DescribeOther(uint16_t) {
    return "other";
}
const char* DescribeErrnoAgain(uint16_t code) {
    return strerror(code);
}

// Registers the test module for one test and removes it afterwards.
class ErrorRegistryTest : public testing::Test {
  protected:
    void SetUp() override { RegisterErrorModule(_handle, kTestModule, DescribeTest); }
    void TearDown() override { UnregisterErrorModule(_handle); }
    // Filled in by the registration and passed back to remove the same module.
    ErrorModuleHandle _handle = 0;
};

struct DescriptionCase {
    ErrorCode code;
    std::string text;
};

TEST_F(ErrorRegistryTest, Descriptions) {
    // A code is described only if its two top bits are 10; the next 14 bits are the module and the
    // low 16 the code. So 0x80090001 is module 9, code 1, while 0xC0090001 and 0x40090001 fail on
    // the top bits. MakeErrorCode keeps 14 bits of the module, which turns 0x4009 into 9. Module 0
    // is errno.
    const DescriptionCase cases[] = {
        {0, kUnknown},
        {0x80090000, "OK"},
        {0x80090001, "first"},
        {0x80090002, "unknown"},
        {0x80090003, "unknown"},
        {0x8009FFFF, "unknown"},
        {0xC0090001, kUnknown},
        {0x40090001, kUnknown},
        {0x80030001, kUnknown},
        {0xBFFF0001, kUnknown},
        {0x80000002, strerror(2)},
        {0x8000FFFF, strerror(65535)},
        {MakeErrorCode(kTestModule, 1), "first"},
        {MakeErrorCode(0x4009, 1), "first"},
    };
    for (const DescriptionCase& c : cases) {
        EXPECT_EQ(GetErrorDescription(c.code), c.text) << std::hex << "code 0x" << c.code;
    }
}

TEST_F(ErrorRegistryTest, DuplicateOrNullRegistrationIsReportedAndChangesNothing) {
    ErrorModuleHandle duplicate = 0;
    ErrorModuleHandle nullFunction = 0;
    testing::internal::CaptureStderr();
    RegisterErrorModule(duplicate, kTestModule, DescribeOther);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kDuplicate);
    testing::internal::CaptureStderr();
    RegisterErrorModule(nullFunction, 11, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kDuplicate);
    // The handle receives the module number even when the registration is refused, so it can't be
    // used to tell success.
    EXPECT_EQ(duplicate, kTestModule);
    EXPECT_EQ(nullFunction, 11);
    EXPECT_STREQ(GetErrorDescription(0x80090001), "first");
    EXPECT_STREQ(GetErrorDescription(0x800B0001), kUnknown);
}

TEST(ErrorRegistryLifecycleTest, RegistrationAfterEverythingWasRemovedStartsAFreshMap) {
    ErrorModuleHandle errnoHandle = ERROR_MODULE_ERRNO;
    // The errno module is the last one left at this point, and removing it takes the registry
    // away.
    UnregisterErrorModule(errnoHandle);
    EXPECT_STREQ(GetErrorDescription(0x80000002), kUnknown);
    ErrorModuleHandle stale = 42;
    UnregisterErrorModule(stale);  // no registry: nothing to do
    ErrorModuleHandle test = 0;
    testing::internal::CaptureStderr();
    RegisterErrorModule(test, kTestModule, DescribeTest);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(GetErrorDescription(0x80090001), "first");
    EXPECT_STREQ(GetErrorDescription(0x80000002), kUnknown);
    UnregisterErrorModule(test);
    EXPECT_STREQ(GetErrorDescription(0x80090001), kUnknown);
    // Restores the errno module, on which other tests in the same process depend.
    RegisterErrorModule(errnoHandle, ERROR_MODULE_ERRNO, DescribeErrnoAgain);
    EXPECT_STREQ(GetErrorDescription(0x80000002), strerror(2));
}

TEST(RecordErrorTest, ReturnsItsCodeAndRecordsTheRaisingSite) {
    for (ErrorCode code : {0u, 1u, 0x80020005u, 0xFFFFFFFFu}) {
        EXPECT_EQ(RecordError(code, "here.cpp", 7), code);
        ASSERT_NE(GetLastErrorLocation(), nullptr);
        EXPECT_STREQ(GetLastErrorLocation()->file, "here.cpp");
        EXPECT_EQ(GetLastErrorLocation()->line, 7u);
    }
    // RAISE has to stay on the very next line, or the expected number no longer matches.
    const uint32_t raiseLine = __LINE__ + 1;
    EXPECT_EQ(RAISE(0x80050001u), 0x80050001u);
    EXPECT_STREQ(GetLastErrorLocation()->file, __FILE__);
    EXPECT_EQ(GetLastErrorLocation()->line, raiseLine);
}

TEST(RecordErrorTest, EachThreadHasItsOwnRecord) {
    RecordError(1, "main.cpp", 1);
    const ErrorLocation* mine = GetLastErrorLocation();
    // Starts as a non-null pointer, so the null expected below can only have come from the new
    // thread.
    const ErrorLocation* before = mine;
    const ErrorLocation* after = nullptr;
    std::thread other([&] {
        before = GetLastErrorLocation();
        RecordError(2, "other.cpp", 2);
        // Only the address is kept for comparison; the record belongs to a thread that has ended
        // by the time it is checked.
        after = GetLastErrorLocation();
    });
    other.join();
    EXPECT_EQ(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, mine);
    EXPECT_STREQ(mine->file, "main.cpp");
    EXPECT_EQ(mine->line, 1u);
}

}  // namespace
