// Links, low-level open, pipes, commands and sleeping.
#include "syss/posix.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

extern "C" int posix_open_from_c(const char *path, char *buffer, int size);

TEST(PosixMisc, ReadlinkAnswersNoLinkForEveryName) {
    std::string dir = syss_test::make_temp_dir("posix");
    ASSERT_TRUE(syss_test::write_file(dir + "\\file", "x"));
    // An ordinary file, a directory, a missing name and an empty name must all give the same
    // answer, so EINVAL takes the place of ENOENT here.
    for (std::string path : {dir + "\\file", dir, dir + "\\missing", std::string("")}) {
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        errno = 0;
        EXPECT_EQ(readlink(path.c_str(), buffer, sizeof buffer), -1) << path;
        EXPECT_EQ(errno, EINVAL) << path;
        // The buffer has no terminator, so its length is passed; sixteen '#' show that the failed
        // call wrote nothing.
        EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, '#')) << path;
    }
    syss_test::remove_tree(dir);
}

TEST(PosixMisc, OpenNeverTranslatesLineEnds) {
    std::string dir = syss_test::make_temp_dir("posix");
    std::string path = dir + "\\lines";

    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, S_IREAD | S_IWRITE);
    ASSERT_GE(fd, 0);
    // The literal is split after \x1A because a hex escape takes in all hex digits that follow,
    // and 'c' is one. The seven bytes are a, LF, b, CR, LF, 0x1A and c.
    EXPECT_EQ(_write(fd,
                     "a\nb\r\n\x1A"
                     "c",
                     7),
              7);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(syss_test::read_file(path), std::string("a\nb\r\n\x1A"
                                                      "c"));

    // Read back in C++ and in C: every byte, the end-of-file mark included.
    char buffer[16];
    fd = open(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // A text-mode read would drop the CR and stop at 0x1A, so a count of 7 proves binary mode
    // though the flags don't ask for it.
    EXPECT_EQ(_read(fd, buffer, sizeof buffer), 7);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(posix_open_from_c(path.c_str(), buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), std::string("a\nb\r\n\x1A"
                                                  "c"));

    errno = 0;
    EXPECT_EQ(open((dir + "\\missing").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    syss_test::remove_tree(dir);
}

TEST(PosixMisc, PipeCarriesBytes) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(_write(fds[1], "ping", 4), 4);
    // Zeroed and longer than the message, so the four bytes read are followed by a terminator for
    // EXPECT_STREQ.
    char buffer[8] = {};
    EXPECT_EQ(_read(fds[0], buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "ping");
    // The write end has to be closed before the next read, which would otherwise wait for more
    // data instead of returning 0.
    EXPECT_EQ(_close(fds[1]), 0);
    EXPECT_EQ(_read(fds[0], buffer, sizeof buffer), 0); // writer gone: end of data
    EXPECT_EQ(_close(fds[0]), 0);
}

TEST(PosixMisc, PopenReadsACommandAndPcloseGivesItsStatus) {
    FILE *in = popen("echo hello", "r");
    ASSERT_NE(in, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_EQ(syss_test::lf(line), "hello\n");
    EXPECT_EQ(pclose(in), 0);

    in = popen("exit 3", "r");
    ASSERT_NE(in, nullptr);
    // The exit code comes back as it is, not shifted into the high byte as in a POSIX wait status.
    EXPECT_EQ(pclose(in), 3);
}

TEST(PosixMisc, SleepReturnsZero) {
    EXPECT_EQ(sleep(0), 0u);
}
