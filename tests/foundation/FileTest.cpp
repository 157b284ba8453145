// The file layer: handles, modes, reads, lines, seeks and deletion.
#include "TempDir.h"
#include "aFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using qbtest::TempDir;

namespace {

// The content is written in binary mode, so no newline is translated. The temporary stream is
// flushed and closed at the end of the statement, so the file is complete before its path is
// returned.
std::string write(const TempDir& dir, const std::string& name, const std::string& content) {
    std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(File, OpenRefusals) {
    TempDir dir;
    std::string path = write(dir, "f", "abcd");
    EXPECT_EQ(aFile_Open(path.c_str(), 3), nullptr);
    EXPECT_EQ(aFile_Open("", aFileModeRead), nullptr);
    EXPECT_EQ(aFile_Open(nullptr, aFileModeRead), nullptr);
    EXPECT_EQ(aFile_Open((dir / "missing").c_str(), aFileModeRead), nullptr);
    // The path is one character over the limit. In Write mode a missing file would be created, so
    // a null result here does not come from the file being absent.
    std::string longPath(aFILE_MAX_PATH + 1, 'a');
    EXPECT_EQ(aFile_Open(longPath.c_str(), aFileModeWrite), nullptr);
    EXPECT_FALSE(aFile_Exists(longPath.c_str()));
    EXPECT_FALSE(aFile_Exists(nullptr));
    EXPECT_FALSE(aFile_Exists(dir.path().c_str())); // a directory is not a file
    EXPECT_TRUE(aFile_Exists(path.c_str()));
}

// A new file only: any name already taken, a link (even one to nowhere)
// included, is refused and left as it was.
TEST(File, CreateNewTakesOnlyAFreeName) {
    TempDir dir;
    const std::string fresh = dir / "fresh";
    aFileRef made = aFile_CreateNew(fresh.c_str());
    ASSERT_NE(made, nullptr);
    size_t count = 0;
    EXPECT_EQ(aFile_Write(made, "xy", 2, &count), aErrNone);
    EXPECT_EQ(aFile_Close(&made), aErrNone);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once. The new
    // file is expected to have 0666 less the mask: with a mask of 022 that gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    const std::string victim = write(dir, "victim", "old");
    const std::string toVictim = dir / "to-victim";
    const std::string toNowhere = dir / "to-nowhere";
    ASSERT_EQ(symlink(victim.c_str(), toVictim.c_str()), 0);
    ASSERT_EQ(symlink((dir / "nothing").c_str(), toNowhere.c_str()), 0);
    // Every taken name must fail with EEXIST, a link to a missing target included. errno is
    // cleared first so a value left by an earlier call cannot pass the check.
    for (const std::string& taken : {fresh, victim, toVictim, toNowhere}) {
        errno = 0;
        EXPECT_EQ(aFile_CreateNew(taken.c_str()), nullptr) << taken;
        EXPECT_EQ(errno, EEXIST) << taken;
    }
    // Going through the dangling link must not have created the file it points to.
    EXPECT_FALSE(aFile_Exists((dir / "nothing").c_str()));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    EXPECT_EQ(aFile_CreateNew(nullptr), nullptr);
    EXPECT_EQ(aFile_CreateNew(""), nullptr);
}

TEST(File, ModesAndReads) {
    TempDir dir;
    std::string path = write(dir, "f", "abcd");
    aFileRef w = aFile_Open((dir / "w").c_str(), aFileModeWrite);
    ASSERT_NE(w, nullptr);
    char buffer[16];
    size_t count = 99;
    EXPECT_EQ(aFile_Read(w, buffer, 1, &count), aErrMode);
    EXPECT_EQ(aFile_Write(w, nullptr, 1, &count), aErrParam);
    EXPECT_EQ(aFile_Close(&w), aErrNone);
    EXPECT_EQ(w, nullptr);
    // Close clears the caller's variable, so a second Close on it sees null and reports aErrParam
    // instead of closing the file twice.
    EXPECT_EQ(aFile_Close(&w), aErrParam); // the variable was cleared

    aFileRef r = aFile_Open(path.c_str(), aFileModeRead);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(aFile_Write(r, "x", 1, &count), aErrMode);
    EXPECT_EQ(aFile_Read(r, nullptr, 1, &count), aErrParam);
    // Switching off buffering and Printf count as writing, so on a read handle they report
    // aErrMode just as Write does.
    EXPECT_EQ(aFile_SetUnbuffered(r), aErrMode);
    EXPECT_EQ(aFile_Printf(r, "%d", 1), aErrMode);
    EXPECT_EQ(aFile_Read(r, buffer, 10, &count), aErrNone);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // Once all four bytes have been read, another read reports aErrEOF and sets count to 0.
    EXPECT_EQ(aFile_Read(r, buffer, 10, &count), aErrEOF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aFile_Close(&r), aErrNone);
}

TEST(File, WriteAppendAndPrintf) {
    TempDir dir;
    std::string path = dir / "a";
    aFileRef f = aFile_Open(path.c_str(), aFileModeAppend);
    ASSERT_NE(f, nullptr);
    size_t count = 0;
    EXPECT_EQ(aFile_Write(f, "ab", 2, &count), aErrNone);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(aFile_SetUnbuffered(f), aErrNone);
    EXPECT_EQ(aFile_Printf(f, "%s=%d\n", "k", 7), aErrNone);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    // Reopened for appending and reading: positioned at the end.
    f = aFile_Open(path.c_str(), aFileModeAppend);
    ASSERT_NE(f, nullptr);
    size_t position = 0;
    EXPECT_EQ(aFile_GetPosition(f, &position), aErrNone);
    // The 2 bytes from Write plus the 4 characters of "k=7\n" from Printf give the position 6.
    EXPECT_EQ(position, 6u);
    char none = 0;
    // At position 6 nothing is left to read, so any result other than aErrNone passes.
    EXPECT_NE(aFile_Read(f, &none, 1, &count), aErrNone);
    // The count pointer may be null when the caller does not need the number written.
    EXPECT_EQ(aFile_Write(f, "z", 1, nullptr), aErrNone);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The z comes after the earlier content, so reopening in append mode kept the bytes already in
    // the file.
    EXPECT_EQ(all, "abk=7\nz");
}

TEST(File, ReadLine) {
    TempDir dir;
    std::string path = write(dir, "lines", "abcdefg\nabcdef\nlast");
    aFileRef f = aFile_Open(path.c_str(), aFileModeRead);
    ASSERT_NE(f, nullptr);
    char buffer[8];
    size_t length = 99;
    struct Step {
        aErr result;
        std::string text;
    };
    // An 8-byte buffer holds at most seven characters and the terminator. "abcdefg" takes all
    // seven, which leaves its newline for the next call, while "abcdef\n" is exactly seven and
    // fits whole.
    const Step steps[] = {
        {aErrOverrun, "abcdefg"}, // fills the buffer without its newline
        {aErrNone, "\n"},         // the rest of that line
        {aErrNone, "abcdef\n"},   // exactly seven characters fit
        {aErrNone, "last"},       // a last line without newline
        {aErrEOF, ""},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(aFile_ReadLine(f, buffer, sizeof buffer, &length), s.result) << s.text;
        EXPECT_EQ(std::string(buffer), s.text);
        // The reported length always equals the length of the text in the buffer, the newline
        // included when one was read.
        EXPECT_EQ(length, s.text.size());
    }
    // A one-byte buffer has room only for the terminator, so the call is refused with aErrParam.
    EXPECT_EQ(aFile_ReadLine(f, buffer, 1, &length), aErrParam);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
}

TEST(File, SizeSeekAndPosition) {
    TempDir dir;
    std::string path = write(dir, "s", "0123456789");
    aFileRef f = aFile_Open(path.c_str(), aFileModeRead);
    ASSERT_NE(f, nullptr);
    size_t size = 0;
    size_t position = 99;
    EXPECT_EQ(aFile_GetSize(f, nullptr), aErrParam);
    char c;
    // One byte is read first so the test can show that the size query leaves the position at 1.
    ASSERT_EQ(aFile_Read(f, &c, 1, nullptr), aErrNone);
    EXPECT_EQ(aFile_GetSize(f, &size), aErrNone);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(aFile_GetPosition(f, &position), aErrNone);
    EXPECT_EQ(position, 1u); // the size query keeps the position

    struct Case {
        uint64_t offset;
        int origin;
        aErr result;
        size_t position; // after the call
    };
    // Each seek starts where the previous one left off, and a refused seek leaves the position as
    // it was. For example, 1 from the end would give 11, past the size of 10, so the position
    // stays 10. Later, -20 from position 9 would fall before the start, so the position stays 9.
    const Case cases[] = {
        {0, aSeekEnd, aErrNone, 10},
        {1, aSeekEnd, aErrRange, 10},
        {3, aSeekStart, aErrNone, 3},
        {2, aSeekCurrent, aErrNone, 5},
        {static_cast<uint64_t>(-1), aSeekEnd, aErrNone, 9}, // wraps back by one
        {static_cast<uint64_t>(-20), aSeekCurrent, aErrRange, 9},
        {11, aSeekStart, aErrRange, 9},
        {0, 7, aErrParam, 9},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(aFile_Seek(f, k.offset, k.origin), k.result) << k.offset << " " << k.origin;
        EXPECT_EQ(aFile_GetPosition(f, &position), aErrNone);
        EXPECT_EQ(position, k.position);
    }
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    // After Close the handle is null, so a seek on it reports aErrParam.
    EXPECT_EQ(aFile_Seek(f, 0, aSeekStart), aErrParam);
}

TEST(File, Delete) {
    TempDir dir;
    std::string path = write(dir, "d", "x");
    EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
    // Each kind of failure maps to its own code: a null path, an over-long name, a missing file, a
    // directory and a denied permission.
    EXPECT_EQ(aFile_Delete(std::string(aFILE_MAX_PATH + 1, 'a').c_str()), aErrFileNameLength);
    EXPECT_EQ(aFile_Delete((dir / "missing").c_str()), aErrNotFound);
    EXPECT_EQ(aFile_Delete(dir.path().c_str()), aErrIO); // a directory is not a file
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
    EXPECT_FALSE(aFile_Exists(path.c_str()));

    // Root ignores directory permissions, so this case runs only for other users. Mode 0555 takes
    // away write permission on the directory, and removing a file inside it needs that permission.
    if (geteuid() != 0) {
        std::string locked = dir / "locked";
        ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
        std::string inner = write(dir, "locked/f", "x");
        ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
        EXPECT_EQ(aFile_Delete(inner.c_str()), aErrPermission);
    }
}

} // namespace
