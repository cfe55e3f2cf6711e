// How a request path becomes a file below a route's folder: decoding, the segments that are
// never served, and opening beneath the folder whatever links lie in the way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "Drivers/URLPathDriver.h"
#include "Support/TempTree.h"

namespace {

using Drivers::DecodeFilePath;
using Drivers::FileHandle;
using Drivers::OpenBeneath;
using Drivers::OpenBeneathBySegments;
using Drivers::ServablePath;

TEST(DecodeFilePath, LeavesOutTheQueryAndDecodesEscapes) {
    struct Case {
        const char* path;
        // nullopt means the path is refused. An empty string is a valid result: "?utm_source=x"
        // has nothing before its query.
        std::optional<std::string> decoded;
    };
    // The cut at "?" or "#" comes before decoding, so "a.txt?x=%2f%00" gives "a.txt" although both
    // escapes would be refused in the path. Decoding runs once: "100%25.txt" becomes "100%.txt"
    // and the new "%" is not read as another escape. A "+" stays a plus.
    const Case cases[] = {
        {"css/kovra.css?v=2", "css/kovra.css"},
        {"?utm_source=x", ""},
        {"page.md#top", "page.md"},
        {"my%20file.txt", "my file.txt"},
        {"caf%C3%A9.txt", "caf\xC3\xA9.txt"},
        {"caf%c3%a9.txt", "caf\xC3\xA9.txt"},
        {"100%25.txt", "100%.txt"},
        // Decoded dots are dots: the ".." rule sees them afterwards.
        {"%2e%2e/secret", "../secret"},
        {"a+b.txt", "a+b.txt"},
        // Escapes that would hide a separator or end the name early never decode.
        {"a%2fb", std::nullopt},
        {"a%2Fb", std::nullopt},
        {"a%5cb", std::nullopt},
        {"a%5Cb", std::nullopt},
        {"a%00b", std::nullopt},
        // Malformed escapes.
        {"a%zz", std::nullopt},
        {"a%2", std::nullopt},
        {"a%", std::nullopt},
        // A query string may hold anything: it is not looked at.
        {"a.txt?x=%2f%00", "a.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeFilePath(c.path), c.decoded) << c.path;
    }
    // The explicit length keeps the NUL inside the string, since a plain literal would end at "a".
    // A raw NUL is refused just like "%00".
    EXPECT_EQ(DecodeFilePath(std::string("a\0b", 3)), std::nullopt);
}

TEST(ServablePath, RefusesClimbingAndDotSegments) {
    // `servable` is the answer with dot segments refused, `with_dot_segments` the one with them
    // allowed. The flag never admits a ".." segment: those rows are false in both columns.
    struct Case {
        const char* path;
        bool servable;
        bool with_dot_segments;
    };
    // A backslash separates segments here too, so "a\..\b" counts as climbing. "..notes.txt" does
    // not climb but begins with a dot, so it depends on the flag. ".well-known" is exempt only as
    // the first segment, and the exemption does not reach further: ".well-known/.hidden" is still
    // refused without the flag.
    const Case cases[] = {
        {"", true, true},
        {"a/b.txt", true, true},
        {"docs/", true, true},
        {"..", false, false},
        {"../x", false, false},
        {"a/../b", false, false},
        {"a\\..\\b", false, false},
        {"a/..", false, false},
        {".git/config", false, true},
        {"a/.env", false, true},
        {".", true, true},
        {"./a.txt", true, true},
        {"a/./.x", false, true},
        {"..notes.txt", false, true},
        {".well-known/acme-challenge/token", true, true},
        {".well-known", true, true},
        {"a/.well-known/x", false, true},
        {".well-known/.hidden", false, true},
        {".well-known/../x", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServablePath(c.path, false), c.servable) << c.path;
        EXPECT_EQ(ServablePath(c.path, true), c.with_dot_segments) << c.path << " (dots allowed)";
    }
}

// A route folder with links of every kind, and a secret beside it.
class Beneath : public ::testing::Test {
  protected:
    // The files come first because symlink() needs the directories Public and Public/sub to exist.
    void SetUp() override {
        tree.Write("secret.txt", "secret");
        tree.Write("Public/file.txt", "file");
        tree.Write("Public/sub/inner.txt", "inner");
        Link("sub/inner.txt", "Public/in");
        // A relative target is resolved from the directory that holds the link: from Public/sub,
        // "../file.txt" is Public/file.txt, still inside the folder.
        Link("../file.txt", "Public/sub/up");
        Link("sub", "Public/subdir");
        Link("../secret.txt", "Public/out");
        Link("../Public/file.txt", "Public/out_and_back");
        Link(tree.Path("Public/file.txt"), "Public/absolute");
        Link("/etc/hostname", "Public/system");
        Link("..", "Public/parent");
        // Points to itself, so following it never ends and the kernel reports ELOOP.
        Link("loop", "Public/loop");
        Link("in", "Public/chain");
        // O_PATH gives a descriptor that serves as a starting point for lookups but cannot be read
        // from, and O_DIRECTORY makes the open fail if the path is not a directory.
        folder = FileHandle(::open(tree.Path("Public").c_str(), O_PATH | O_DIRECTORY));
        ASSERT_TRUE(folder);
    }

    // The target is stored as written, while `at` is placed below the tree. A failed ASSERT
    // returns from Link only, so the calling test goes on.
    void Link(const std::string& target, const std::string& at) {
        ASSERT_EQ(::symlink(target.c_str(), tree.Path(at).c_str()), 0) << at;
    }

    // What `open` gave: the file's text, or "-" and the error's name.
    static std::string Outcome(int fd) {
        // The open functions return a descriptor, or the negated errno on failure, so -fd is the
        // error code. Codes without a case come out as numbers and still show in a failed
        // comparison.
        if (fd < 0) {
            switch (-fd) {
                case ENOENT:
                    return "-ENOENT";
                case EXDEV:
                    return "-EXDEV";
                case ELOOP:
                    return "-ELOOP";
                case ENOTDIR:
                    return "-ENOTDIR";
                default: {
                    std::string code = "-";
                    code += std::to_string(-fd);
                    return code;
                }
            }
        }
        // Takes over the descriptor and closes it on return, so callers must not use `fd` after
        // Outcome.
        FileHandle file(fd);
        std::string text;
        // The size passed is 0 although the files hold text, and the tables expect that whole
        // text, so 0 must not act as a limit. EXPECT is needed because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(Drivers::ReadOpenFile(fd, 0, text));
        return text;
    }

    // Members are destroyed in reverse order, so `folder` is closed before `tree` goes away.
    TempTree tree;
    FileHandle folder;
};

TEST_F(Beneath, LinksAreFollowedOnlyWhileTheyStayInside) {
    struct Case {
        const char* path;
        const char* beneath;   // the default rule
        const char* anywhere;  // with links allowed to lead anywhere
        const char* quick;     // one call from the folder's path ("careful": not decided there)
    };
    // What counts is each step of the way, not where it ends. "subdir/up" goes to sub, then by
    // "../file.txt" to Public/file.txt, and never leaves Public. "out_and_back" ends at the same
    // file but passes through the parent, so it gives EXDEV. The quick call settles plain paths,
    // including missing ones, and leaves links and ".." undecided.
    const Case cases[] = {
        {"file.txt", "file", "file", "file"},
        {"sub/inner.txt", "inner", "inner", "inner"},
        {"./sub//inner.txt", "inner", "inner", "inner"},
        {"in", "inner", "inner", "careful"},
        {"chain", "inner", "inner", "careful"},
        {"sub/up", "file", "file", "careful"},
        {"subdir/inner.txt", "inner", "inner", "careful"},
        {"subdir/up", "file", "file", "careful"},
        {"out", "-EXDEV", "secret", "careful"},
        // Out of the folder and back in is still a way out.
        {"out_and_back", "-EXDEV", "file", "careful"},
        // Absolute targets are refused even when they point inside.
        {"absolute", "-EXDEV", "file", "careful"},
        {"parent/secret.txt", "-EXDEV", "secret", "careful"},
        {"sub/../file.txt", "file", "file", "careful"},
        {"missing.txt", "-ENOENT", "-ENOENT", "-ENOENT"},
        {"file.txt/x", "-ENOTDIR", "-ENOTDIR", "-ENOTDIR"},
        {"loop", "-ELOOP", "-ELOOP", "careful"},
    };
    const std::string public_path = tree.Path("Public");
    for (const Case& c : cases) {
        // An empty optional means undecided, which differs from a negative value: that is a final
        // error such as -ENOENT.
        const std::optional<int> quick =
            Drivers::OpenBelowFolderPath(public_path, c.path, O_RDONLY);
        EXPECT_EQ(quick ? Outcome(*quick) : "careful", c.quick) << c.path << " (quick)";
        // `folder` is only borrowed and stays open for all rows, while each call gives a new
        // descriptor that Outcome closes.
        EXPECT_EQ(Outcome(OpenBeneath(folder.Get(), c.path, O_RDONLY, false)), c.beneath) << c.path;
        // The walk by segments, for kernels without openat2, draws the same line.
        EXPECT_EQ(Outcome(OpenBeneathBySegments(folder.Get(), c.path, O_RDONLY)), c.beneath)
            << c.path << " (by segments)";
        EXPECT_EQ(Outcome(OpenBeneath(folder.Get(), c.path, O_RDONLY, true)), c.anywhere)
            << c.path << " (links anywhere)";
    }
    // A link to a system file is refused; allowed anywhere, it is opened.
    EXPECT_EQ(Outcome(OpenBeneath(folder.Get(), "system", O_RDONLY, false)), "-EXDEV");
    // The target lies outside the test tree, so the refusal has to come from the link itself,
    // whatever that file holds.
    EXPECT_EQ(Outcome(OpenBeneathBySegments(folder.Get(), "system", O_RDONLY)), "-EXDEV");
}

TEST_F(Beneath, TheQuickWayLeavesEveryDoubtToTheCarefulOne) {
    // A link in the folder's own path, or a folder that is not one.
    Link("Public", "public_link");
    struct Case {
        std::string folder;
        // A std::string, not a pointer, so that a row can hold a NUL: "file.txt", the NUL and "x"
        // make the 10 characters given in the last row.
        std::string path;
        const char* quick;
    };
    // A missing folder or a file in its place is a definite error. The link to Public is left
    // undecided even though it leads to the right folder, and so are an empty folder or path, a
    // leading slash, "..", backslashes and an embedded NUL.
    const Case cases[] = {
        {tree.Path("public_link"), "file.txt", "careful"},
        {tree.Path("Missing"), "file.txt", "-ENOENT"},
        {tree.Path("secret.txt"), "file.txt", "-ENOTDIR"},
        {"", "file.txt", "careful"},
        {tree.Path("Public"), "", "careful"},
        {tree.Path("Public"), "/file.txt", "careful"},
        {tree.Path("Public"), "..", "careful"},
        {tree.Path("Public"), "sub\\..\\..\\secret.txt", "careful"},
        {tree.Path("Public"), std::string("file.txt\0x", 10), "careful"},
    };
    for (const Case& c : cases) {
        const std::optional<int> quick = Drivers::OpenBelowFolderPath(c.folder, c.path, O_RDONLY);
        EXPECT_EQ(quick ? Outcome(*quick) : "careful", c.quick) << c.folder << " " << c.path;
    }
}

TEST_F(Beneath, TheFolderItselfOpensAsAFolder) {
    // All three paths end at Public itself. `subdir` is a link to `sub`, whose parent is Public,
    // so ".." after it comes back to the same place.
    for (const char* path : {"", "sub/..", "subdir/.."}) {
        for (bool by_segments : {false, true}) {
            int fd = by_segments ? OpenBeneathBySegments(folder.Get(), path, O_RDONLY)
                                 : OpenBeneath(folder.Get(), path, O_RDONLY, false);
            ASSERT_GE(fd, 0) << path << (by_segments ? " (by segments)" : "");
            // Owns the descriptor until the end of the round; `fd` stays usable below as long as
            // this handle lives.
            FileHandle opened(fd);
            struct stat info {};
            ASSERT_EQ(::fstat(fd, &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
            Drivers::FileContent content;
            // Opening a folder succeeds, so it is this false result that tells a caller there is
            // no file content to send.
            EXPECT_FALSE(Drivers::DescribeOpenFile(fd, content)) << "a folder is no file";
        }
    }
}

TEST(ReadOpenFile, ReadsWhatFstatAnnouncedAndStopsThere) {
    TempTree tree;
    // 200000 characters and the three of "end" make 200003 bytes. The distinct tail shows that the
    // last bytes were read too, and in their place.
    std::string path = tree.Write("data.bin", std::string(200000, 'x') + "end");
    FileHandle file(::open(path.c_str(), O_RDONLY));
    Drivers::FileContent info;
    // ASSERT, because the read below takes its length from `info.size`.
    ASSERT_TRUE(Drivers::DescribeOpenFile(file.Get(), info));
    EXPECT_EQ(info.size, 200003u);
    std::string data;
    ASSERT_TRUE(Drivers::ReadOpenFile(file.Get(), info.size, data));
    EXPECT_EQ(data.size(), 200003u);
    EXPECT_TRUE(data.ends_with("end"));
}

TEST(FileHandle, ClosesUnlessReleased) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        FileHandle kept(fds[0]);
        FileHandle moved = std::move(kept);
        // The moved-from handle must be empty, or both destructors would close the same number.
        EXPECT_FALSE(kept);
        EXPECT_EQ(moved.Get(), fds[0]);
    }
    // F_GETFD fails with -1 on a closed descriptor. No descriptor may be opened between the block
    // and this check, since the kernel could hand out the same number again.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "closed with its last holder";
    {
        FileHandle released(fds[1]);
        // Release returns the number and gives up ownership, so the destructor leaves it open and
        // the test has to close it itself.
        EXPECT_EQ(released.Release(), fds[1]);
    }
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1) << "a released descriptor stays open";
    ::close(fds[1]);
}

}  // namespace
