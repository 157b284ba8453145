/*
 * Checks the error-code table against the two text lookups. Each case pairs a raw number with its
 * enumerator, its name and its description, and one loop checks all three for that number. A
 * second pass puts the name of every code from 0 to aErrLastCode into a set, so any two codes
 * sharing a name would shrink the count.
 */
#include "aError.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(ErrorCodes, NamesAndDescriptions) {
    struct Case {
        unsigned value;
        aErr code;
        const char* name;
        const char* description;
    };
    // The whole table: value, enumerator, name and description of each code.
    const Case cases[] = {
        {0, aErrNone, "aErrNone", "Success, no error"},
        {1, aErrMemory, "aErrMemory", "Memory allocation"},
        {2, aErrParam, "aErrParam", "Invalid parameter"},
        {3, aErrNotFound, "aErrNotFound", "Not found"},
        {4, aErrFileNameLength, "aErrFileNameLength", "File name too long"},
        {5, aErrBusy, "aErrBusy", "Resource busy"},
        {6, aErrIO, "aErrIO", "Input/Output error"},
        {7, aErrMode, "aErrMode", "Invalid Mode"},
        {8, aErrWrite, "aErrWrite", "Write error"},
        {9, aErrRead, "aErrRead", "Read error"},
        {10, aErrEOF, "aErrEOF", "End of file"},
        {11, aErrNotReady, "aErrNotReady", "Not ready, no bytes available"},
        {12, aErrPermission, "aErrPermission", "Insufficient permissions"},
        {13, aErrRange, "aErrRange", "Value out of range"},
        {14, aErrSize, "aErrSize", "Invalid Size"},
        {15, aErrOverrun, "aErrOverrun", "Buffer/queue overrun"},
        {16, aErrParse, "aErrParse", "Parse error"},
        {17, aErrConfiguration, "aErrConfiguration", "Configuration error"},
        {18, aErrTimeout, "aErrTimeout", "Timeout occurred"},
        {19, aErrInitialization, "aErrInitialization", "Initialization error"},
        {20, aErrVersion, "aErrVersion", "Invalid version"},
        {21, aErrUnimplemented, "aErrUnimplemented", "Functionality unimplemented"},
        {22, aErrDuplicate, "aErrDuplicate", "Duplicate request"},
        {23, aErrCancel, "aErrCancel", "Cancellation occurred, or did not complete"},
        {24, aErrPacket, "aErrPacket", "Packet byte invalid"},
        {25, aErrConnection, "aErrConnection", "Connection error"},
        {26, aErrIndexRange, "aErrIndexRange", "Index out of range"},
        {27, aErrShortCommand, "aErrShortCommand", "Quorbital command to short"},
        {28, aErrInvalidEntity, "aErrInvalidEntity", "Invalid entity error"},
        {29, aErrInvalidOption, "aErrInvalidOption", "Invalid option code"},
        {30, aErrResource, "aErrResource", "Resource unavailable"},
        {31, aErrMedia, "aErrMedia", "Media error"},
        {32, aErrAsyncReturn, "aErrAsyncReturn", "Asynchronous return error"},
        {33, aErrStreamStale, "aErrStreamStale", "Stream value is stale"},
        {34, aErrUnknown, "aErrUnknown", "Unknown error"},
        // Anything above 34 reads as the last entry.
        {35, aErrUnknown, "aErrUnknown", "Unknown error"},
        {1000, aErrUnknown, "aErrUnknown", "Unknown error"},
    };
    for (const Case& c : cases) {
        // Each failure is tagged with the raw value, because name or description mismatches for
        // different codes would otherwise look alike in the output.
        SCOPED_TRACE(c.value);
        // Values 35 and 1000 are past the last code and have no enumerator of their own, so only
        // their texts are compared, which must be those of the last entry.
        if (c.value <= aErrLastCode) {
            EXPECT_EQ(static_cast<unsigned>(c.code), c.value);
        }
        EXPECT_STREQ(aError_GetErrorText(c.value), c.name);
        EXPECT_STREQ(aError_GetErrorDescription(c.value), c.description);
    }
    // Every code has a name of its own.
    std::set<std::string> names;
    for (unsigned code = 0; code <= aErrLastCode; ++code) {
        names.insert(aError_GetErrorText(code));
    }
    // Case 35 passes only if aErrLastCode is 34, so the loop visits 35 codes, 0 through 34, and
    // each must add a distinct name.
    EXPECT_EQ(names.size(), 35u);
}
