/*
 * Builds small tar.gz archives in memory, unpacks them into a temporary directory and compares the
 * resulting tree, contents, modes and error texts. The plain path writes straight into the
 * destination; the stripping path unpacks into a temporary directory beside it and then moves the
 * contents of a single top directory into place. Tests of refusals also look beside the
 * destination for anything that escaped or was left behind. The last part runs the same archives
 * through CheckTarGz and both ways of extracting, under small limits, and expects one answer from
 * all three.
 */
#include "archive/extract.hpp"
#include "archive/tar_builder.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace dorvane::archive {
namespace {

namespace fs = std::filesystem;
using testing::BuildTarGz;
using testing::TarFormat;
using testing::TarMember;
using Kind = testing::TarMember::Kind;
using testing::Dir;
using testing::File;
using testing::Hardlink;
using testing::SparseFile;
using testing::Special;
using testing::Symlink;

mode_t currentUmask() {
    // The mask can only be read by setting it, so it is put back at once. Expected modes are
    // computed from it, which lets the tests pass under whatever mask they are run with.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Every path below `root`, relative, sorted; "/" marks directories.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // A missing root and an empty one both give an empty list; tests that care about the
    // difference ask fs::exists or fs::is_directory as well.
    if (!fs::exists(root)) {
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    }
    // Directory iteration has no defined order, so sorting is what makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// The fixed seed gives the same bytes on each run. Random bytes hardly compress, so their size in
// the archive stays close to their size in the file.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen());
    }
    return out;
}

// The random part of temporary directory names, replaced by "*".
std::string hideTempSuffix(std::string text) {
    const std::string marker = ".extract-tmp-";
    // Searching on from at + 1 steps past the marker just handled, which is still in the text
    // after the replacement.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        text.replace(at + marker.size(), 6, "*");
    }
    return text;
}

// Gives each test its own directory with the destination below it. The archive is passed as bytes,
// so the directory holds only what extraction put there, unless a test writes to it first.
class Extract : public ::testing::Test {
protected:
    // The destination lies one level down, so that anything escaping it
    // shows up as a sibling.
    std::string dest() const { return (dir / "out").string(); }

    base::Status extract(const std::string& archive) {
        return ExtractTarGzFromMemory(archive, dest());
    }
    base::Status extractStrip(const std::string& archive) {
        return ExtractTarGzFromMemory(archive, dest(), StripFirstDir::Yes);
    }
    // Entries of the test directory other than the destination: files that
    // escaped, or a temporary directory left behind.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().filename() != "out") {
                out.push_back(e.path().filename().string());
            }
        }
        // Directory order is left as it comes, since the tests only ask whether the list is empty.
        return out;
    }

    testing::TempDir dir;
};

// Runs the same archive in each tar format, since each has its own way to carry a long name.
class ExtractFormats : public Extract, public ::testing::WithParamInterface<TarFormat> {};

TEST_P(ExtractFormats, WritesFilesAndDirectoriesWithLongNames) {
    const std::string longDir = std::string(120, 'd');
    // With "plugin/" in front the path is 222 bytes, more than the 100 that the name field of a
    // tar header holds. Split at the last slash it is 127 and 94 bytes, which still fits the
    // prefix and name fields of ustar.
    const std::string longName = longDir + "/" + std::string(90, 'n') + ".yml";
    const auto archive = BuildTarGz(
        {
            Dir("plugin/", 0700),
            File("plugin/meta.yaml", "name: x\n"),
            File("plugin/run.sh", "#!/bin/sh\n", 0755),
            File("plugin/empty", ""),
            File("plugin/" + longName, "long"),
            File("plugin/données/é.yml", "utf-8"),
        },
        GetParam());
    // The part after << is evaluated only when the assertion fails; it then extracts a second time
    // just to get the error text.
    ASSERT_TRUE(extract(archive)) << extract(archive).error().message();

    // The long directory and "données" have no entries of their own, so they appear only because
    // parents are made for the files in them.
    EXPECT_EQ(tree(dest()),
              (std::vector<std::string>{"plugin/",
                                        "plugin/" + longDir + "/",
                                        "plugin/" + longName,
                                        "plugin/données/",
                                        "plugin/données/é.yml",
                                        "plugin/empty",
                                        "plugin/meta.yaml",
                                        "plugin/run.sh"}));
    EXPECT_EQ(dir.Read("out/plugin/meta.yaml"), "name: x\n");
    EXPECT_EQ(dir.Read("out/plugin/" + longName), "long");
    EXPECT_EQ(dir.Read("out/plugin/données/é.yml"), "utf-8");
    EXPECT_EQ(dir.Mode("out/plugin/run.sh"), 0755 & ~currentUmask());
    // Directories are made 0755 whatever the entry says.
    EXPECT_EQ(dir.Mode("out/plugin"), 0755 & ~currentUmask());
}

INSTANTIATE_TEST_SUITE_P(Formats,
                         ExtractFormats,
                         ::testing::Values(TarFormat::Ustar, TarFormat::Pax, TarFormat::Gnu),
                         [](const auto& p) {
                             // These become part of the test names, where GoogleTest accepts only
                             // letters, digits and underscores.
                             switch (p.param) {
                             case TarFormat::Ustar:
                                 return "ustar";
                             case TarFormat::Pax:
                                 return "pax";
                             case TarFormat::Gnu:
                                 return "gnu";
                             }
                             return "unknown";
                         });

struct EscapeCase {
    std::string name;
    TarMember member;
};

// Each case puts one escaping entry between two harmless ones, which shows where extraction stops.
class ExtractEscape : public Extract, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(ExtractEscape, StopsAtTheEntryWhateverItsType) {
    const auto& member = GetParam().member;
    const auto archive = BuildTarGz({File("first", "kept"), member, File("after", "")});
    const auto result = extract(archive);
    ASSERT_FALSE(result);
    // The error quotes the name as the archive has it, "a/../../evil" for instance, not the path
    // it resolves to.
    EXPECT_EQ(
        result.error().message(),
        base::Sprintf("path traversal detected: %q escapes destination directory", member.name));
    // Entries before the offending one stay; nothing after it, nothing outside.
    EXPECT_EQ(tree(dest()), std::vector<std::string>{"first"});
    EXPECT_TRUE(strays().empty());
}

// Links and the fifo are here because such entries are skipped when their names stay inside, yet
// an escaping name must still be an error. In sibling_prefix the target is "out-evil" next to
// "out": its path begins with the text of the destination path, so a comparison that ignores the
// separator would let it through.
INSTANTIATE_TEST_SUITE_P(
    Names,
    ExtractEscape,
    ::testing::Values(EscapeCase{"parent_file", File("../evil", "x")},
                      EscapeCase{"nested_parent", File("a/../../evil", "x")},
                      EscapeCase{"dot_parent", File("./../evil", "x")},
                      EscapeCase{"parent_dir", Dir("../evil/")},
                      EscapeCase{"parent_symlink", Symlink("../evil", "/etc")},
                      EscapeCase{"parent_hardlink", Hardlink("../evil", "first")},
                      EscapeCase{"parent_fifo", Special("../evil", Kind::Fifo)},
                      EscapeCase{"sibling_prefix", File("../out-evil", "x")}),
    [](const auto& p) { return p.param.name; });

// A leading slash is taken as relative to the destination, and "a/b/../../c" comes down to "c".
// Dots are refused only when the resolved path leaves the destination.
TEST_F(Extract, KeepsAbsoluteNamesInside) {
    const auto archive =
        BuildTarGz({File("/etc/dorvane-test", "inside"), Dir("/"), File("a/b/../../c", "clean")});
    ASSERT_TRUE(extract(archive));
    EXPECT_EQ(dir.Read("out/etc/dorvane-test"), "inside");
    EXPECT_EQ(dir.Read("out/c"), "clean");
    EXPECT_TRUE(strays().empty());
}

TEST_F(Extract, SkipsLinksDevicesAndFifos) {
    // Order matters: the link comes before "escape/x", so if it were created, the file would be
    // written through it to a place outside.
    const auto archive = BuildTarGz({
        Symlink("escape", "../../.."),
        File("escape/x", "through the link?"),
        Hardlink("hard", "/etc/passwd"),
        Symlink("inside-link", "escape/x"),
        Special("null", Kind::CharDevice),
        Special("loop", Kind::BlockDevice),
        Special("pipe", Kind::Fifo),
    });
    ASSERT_TRUE(extract(archive)) << extract(archive).error().message();
    // The link was never made, so "escape/x" became a real directory and file.
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"escape/", "escape/x"}));
    EXPECT_FALSE(fs::is_symlink(dest() + "/escape"));
    EXPECT_TRUE(strays().empty());
}

TEST_F(Extract, MasksModesAndOverwritesDuplicates) {
    const auto archive = BuildTarGz({
        File("setuid", "", 04755),
        File("setgid", "", 02750),
        File("sticky", "", 01777),
        File("twice", "first, and longer"),
        File("twice", "second"),
    });
    ASSERT_TRUE(extract(archive));
    const mode_t mask = currentUmask();
    // Read with stat directly because the comparison needs the setuid, setgid and sticky bits,
    // hence the mask 07777.
    struct stat st {};
    ASSERT_EQ(::stat((dest() + "/setuid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
    ASSERT_EQ(::stat((dest() + "/setgid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750 & ~mask);
    ASSERT_EQ(::stat((dest() + "/sticky").c_str(), &st), 0);
    // With a umask of 022, for example, 01777 first loses the sticky bit and then becomes 0755.
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
    // The first text is longer on purpose: without truncation the file would read "second and
    // longer".
    EXPECT_EQ(dir.Read("out/twice"), "second");
}

// The mode of an entry applies only to a file that extraction creates. Here 0755 in the archive
// must not widen the 0600 already on disk.
TEST_F(Extract, ExistingFileKeepsItsMode) {
    dir.Write("out/conf", "old content");
    ASSERT_EQ(::chmod((dir / "out/conf").c_str(), 0600), 0);
    ASSERT_TRUE(extract(BuildTarGz({File("conf", "new", 0755)})));
    EXPECT_EQ(dir.Read("out/conf"), "new");
    EXPECT_EQ(dir.Mode("out/conf"), 0600U);
}

TEST_F(Extract, LegacyTypeByteAndDotDirectory) {
    using testing::RawTarEntry;
    // Old archives use a NUL type byte for files and directories alike, and only the trailing
    // slash tells that "old-dir/" is a directory. "./" is the destination itself and adds nothing
    // to the tree.
    const auto archive =
        testing::Gzip(RawTarEntry("./", '5', "") + RawTarEntry("old-dir/", '\0', "") +
                      RawTarEntry("old-file", '\0', "legacy") + testing::TarEnd());
    ASSERT_TRUE(extract(archive)) << extract(archive).error().message();
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"old-dir/", "old-file"}));
    EXPECT_EQ(dir.Read("out/old-file"), "legacy");
}

TEST_F(Extract, EmptyArchiveCreatesNothing) {
    // Two kinds of empty: a tar that has no members, and a gzip stream that holds no bytes at all.
    for (const auto& archive : {BuildTarGz({}), testing::Gzip("")}) {
        ASSERT_TRUE(extract(archive)) << extract(archive).error().message();
        EXPECT_FALSE(fs::exists(dest()));
    }
    // One entry is enough to have the destination made, even if it only names the destination.
    ASSERT_TRUE(extract(BuildTarGz({Dir("./")})));
    EXPECT_TRUE(fs::is_directory(dest()));
}

TEST_F(Extract, BadStreamsFailWithTheirStep) {
    // Big and incompressible, so that half of the archive ends inside the content of "big" and not
    // in a header.
    const std::string big = randomBytes(256 * 1024, 1);
    const std::string whole = BuildTarGz({File("a", "x"), File("big", big)});
    const std::string gzipped = testing::Gzip(std::string(2048, 'x'));
    auto corrupt = [](std::string bytes, std::size_t at) {
        // XOR with a nonzero value changes the byte whatever it was, so the damage is certain. The
        // string is taken by value and the original stays whole for the other cases.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        return bytes;
    };

    struct Case {
        std::string name;
        std::string bytes;
        // Exact text; a prefix when it ends in ": "; a suffix when it starts
        // with "..." (the check fails in whichever read reaches the trailer).
        std::string error;
    };
    // The cuts follow the gzip layout. Five bytes are less than its 10-byte header, while 30 get
    // past that but not through the first tar header. The trailer is 8 bytes, checksum first and
    // length second, so 6 from the end lies in the checksum. The 2048 bytes of "x" unpack well but
    // are no tar header.
    const std::vector<Case> cases = {
        {"empty", "", "failed to create gzip reader: EOF"},
        {"short_header", whole.substr(0, 5), "failed to create gzip reader: unexpected EOF"},
        {"not_gzip",
         "PK\003\004 this is a zip file",
         "failed to create gzip reader: gzip: invalid header"},
        {"plain_tar",
         testing::RawTarEntry("a", '0', "") + testing::TarEnd(),
         "failed to create gzip reader: gzip: invalid header"},
        {"gzip_not_tar", gzipped, "failed to read tar entry: "},
        {"cut_in_content",
         whole.substr(0, whole.size() / 2),
         "failed to write file \"big\": unexpected EOF"},
        {"cut_in_first_header", whole.substr(0, 30), "failed to read tar entry: unexpected EOF"},
        {"bad_checksum", corrupt(whole, whole.size() - 6), "...: gzip: invalid checksum"},
        {"corrupt_deflate", corrupt(whole, 40), "failed to read tar entry: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, as a broken archive may leave behind the entries that came
        // before the damage.
        testing::TempDir out;
        const auto result = ExtractTarGzFromMemory(c.bytes, (out / "dest").string());
        ASSERT_FALSE(result);
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
            // The prefix alone is not enough; some reason has to follow it.
            EXPECT_GT(result.error().message().size(), c.error.size());
        } else if (c.error.starts_with("...")) {
            EXPECT_TRUE(result.error().message().ends_with(c.error.substr(3)))
                << result.error().message();
        } else {
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

TEST_F(Extract, FileSystemErrorsNameTheEntry) {
    // The three archives each use one name both as a file and as a directory. The error must give
    // the entry's name as well as the system call and path that failed, and the wording differs
    // with the call: mkdir over a file, or open on a directory.
    const auto fileThenChild = BuildTarGz({File("a", ""), File("a/b", "")});
    auto result = extract(fileThenChild);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "failed to create parent directory for \"a/b\": mkdir " + dest() +
                  "/a: not a directory");

    const auto fileThenDir = BuildTarGz({File("f", ""), Dir("f/")});
    result = extract(fileThenDir);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "failed to create directory \"f/\": mkdir " + dest() + "/f: not a directory");

    const auto dirThenFile = BuildTarGz({Dir("d/"), File("d", "")});
    result = extract(dirThenFile);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "failed to create file \"d\": open " + dest() + "/d: is a directory");
}

TEST_F(Extract, RelativeDestinationResolvesAgainstCurrentDirectory) {
    const auto previous = fs::current_path();
    fs::current_path(dir.path());
    // "sub" does not exist beforehand; the file must still land in "out" beside it.
    const auto result = ExtractTarGzFromMemory(BuildTarGz({File("x", "1")}), "./sub/../out");
    // Restored before the first assertion, because ASSERT_TRUE returns from the test on failure
    // and the current directory belongs to the whole process.
    fs::current_path(previous);
    ASSERT_TRUE(result);
    EXPECT_EQ(dir.Read("out/x"), "1");
}

// Stripping applies only when the top level is one single directory. Two directories or a lone
// file are kept as they are, and in dir_and_symlink the link is skipped, which leaves "p" alone at
// the top.
TEST_F(Extract, StripMovesTheSingleTopDirectoryContents) {
    struct Case {
        std::string name;
        std::vector<TarMember> members;
        std::vector<std::string> tree;
    };
    const std::vector<Case> cases = {
        {"only_nested_file", {File("plugin/meta.yaml", "m")}, {"meta.yaml"}},
        {"top_dir_entries",
         {Dir("plugin/"),
          Dir("plugin/workspace/"),
          File("plugin/workspace/site.yml", "s"),
          File("plugin/meta.yaml", "m")},
         {"meta.yaml", "workspace/", "workspace/site.yml"}},
        {"two_tops", {File("a/x", ""), File("b/y", "")}, {"a/", "a/x", "b/", "b/y"}},
        {"single_file", {File("x", "")}, {"x"}},
        {"empty", {}, {}},
        {"dir_and_symlink", {File("p/f", ""), Symlink("link", "p")}, {"f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir t;
        // Neither "deep" nor "out" exists yet, so the parent has to be made as well.
        const std::string out = (t / "deep/out").string();
        const auto result = ExtractTarGzFromMemory(BuildTarGz(c.members), out, StripFirstDir::Yes);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(tree(out), c.tree);
        // Holds for the empty archive too, whereas plain extraction of one creates nothing.
        EXPECT_TRUE(fs::is_directory(out));
        // Lists the parent as well, where the temporary directory is made. The expected list is
        // "out/" followed by the case's tree under that prefix, which keeps it sorted.
        EXPECT_EQ(tree(t / "deep"), [&] {
            std::vector<std::string> expected{"out/"};
            for (const auto& p : c.tree) {
                expected.push_back("out/" + p);
            }
            return expected;
        }()) << "temporary directory left behind";
    }
}

TEST_F(Extract, StripRefusesToMergeIntoAnExistingDirectory) {
    // A plain rename would replace an empty directory without complaint, so this checks that the
    // directory is refused all the same.
    fs::create_directories(dest() + "/workspace"); // empty, still in the way
    dir.Write("out/meta.yaml", "old");
    const auto archive =
        BuildTarGz({File("p/meta.yaml", "new"), File("p/workspace/site.yml", "s")});
    const auto result = extractStrip(archive);
    ASSERT_FALSE(result);
    // Entries move in name order: meta.yaml replaced the old file first.
    EXPECT_EQ(dir.Read("out/meta.yaml"), "new");
    const std::string tmp = dir.path().string() + "/.extract-tmp-*";
    // The error contains the random directory name twice, so the suffix is masked before
    // comparing.
    EXPECT_EQ(hideTempSuffix(result.error().message()),
              "failed to move \"" + tmp + "/p/workspace\" to \"" + dest() +
                  "/workspace\": rename " + tmp + "/p/workspace " + dest() +
                  "/workspace: file exists");
    EXPECT_TRUE(strays().empty()) << "temporary directory left behind";
}

TEST_F(Extract, StripCannotReplaceAcrossKinds) {
    dir.Write("out/conf/keep", ""); // a directory where the archive has a file
    // Moving a file onto a directory fails, and so does the reverse below; the two differ in the
    // reason given. Only the end of the text is compared, which leaves out the temporary name.
    const auto result = extractStrip(BuildTarGz({File("p/conf", "file")}));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().ends_with("/conf: file exists"))
        << result.error().message();

    testing::TempDir t;
    t.Write("out/site", "a file where the archive has a directory");
    const auto other = ExtractTarGzFromMemory(
        BuildTarGz({File("p/site/x", "")}), (t / "out").string(), StripFirstDir::Yes);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().message().ends_with("/site: not a directory"))
        << other.error().message();
    EXPECT_TRUE(strays().empty());
}

TEST_F(Extract, StripPassesExtractionErrorsOnAndCleansUp) {
    // Plain extraction would keep "p/x" here, being ahead of the bad entry. When stripping it has
    // only reached the temporary directory, so it goes away with that and the destination is never
    // made.
    const auto result = extractStrip(BuildTarGz({File("p/x", ""), File("../evil", "")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "path traversal detected: \"../evil\" escapes destination directory");
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_TRUE(strays().empty());

    const auto notGzip = extractStrip("not an archive");
    ASSERT_FALSE(notGzip);
    EXPECT_EQ(notGzip.error().message(), "failed to create gzip reader: gzip: invalid header");
    EXPECT_TRUE(strays().empty());
}

// Goes through the extractor class and a reader on a real file, where the other tests use the
// in-memory function.
TEST_F(Extract, DefaultExtractorReadsFromAFile) {
    const auto path = dir.Write("plugin.tar.gz", BuildTarGz({File("p/meta.yaml", "m")}));
    auto reader = FileReader::Open(path);
    ASSERT_TRUE(reader);
    DefaultArchiveExtractor extractor;
    ASSERT_TRUE(extractor.ExtractTarGzStripFirstDir(*reader, dest()));
    EXPECT_EQ(dir.Read("out/meta.yaml"), "m");
}

// Small limits, so that the archives showing each one stay small.
const Limits kSmall{.EntrySize = 1000, .TotalSize = 2500, .Entries = 6};
// The setting that an operator would raise, as the error names it. It ends the message for an
// oversized entry, and the last test looks for it.
const std::string kEntryRule = " (server.limits.archive_entry_size)";

struct LimitCase {
    std::string name;
    std::vector<TarMember> members;
    std::string error; // "" = within the limits
};

// Each case is one archive with the error expected for it. The entry that breaks a limit is called
// "p/over", which lets one check cover all the refusals.
class ExtractLimits : public Extract, public ::testing::WithParamInterface<LimitCase> {};

// Extraction (plain and stripping) and the install-time check refuse the same
// archives with the same error, and extraction never writes the entry that
// breaks a limit.
TEST_P(ExtractLimits, RefuseAtTheEntryBeyondTheLimit) {
    const std::string archive = BuildTarGz(GetParam().members);
    MemoryReader reader(archive);
    // The check reads the archive through a reader, while the two extractions below start afresh
    // from the same bytes.
    const auto checked = CheckTarGz(reader, kSmall);
    const auto plain = ExtractTarGzFromMemory(archive, dest(), StripFirstDir::No, kSmall);
    // A destination of its own, so that what plain extraction wrote is not in the way of the move.
    const auto strip =
        ExtractTarGzFromMemory(archive, dest() + "-strip", StripFirstDir::Yes, kSmall);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(checked) << checked.error().message();
        ASSERT_TRUE(plain) << plain.error().message();
        ASSERT_TRUE(strip) << strip.error().message();
        return;
    }
    // Pointers, so that the loop looks at the three results without copying them.
    for (const auto* result : {&checked, &plain, &strip}) {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().message(), GetParam().error);
    }
    EXPECT_FALSE(fs::exists(dest() + "/p/over"));
    // Nothing written weighs more than one entry may.
    std::error_code ec;
    // Walks the whole test directory, and so covers both destinations and any leftover temporary
    // directory. The error_code forms report trouble through ec instead of throwing.
    for (fs::recursive_directory_iterator it(dir.path(), ec), end; it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
            EXPECT_LE(it->file_size(), 1000u) << it->path();
        }
    }
}

// at_every_limit meets each bound exactly: 1000 + 1000 + 500 is 2500 bytes, and its six entries
// include the directories and the link, though the link is not created. One byte more makes
// total_over fail at 2501, and in too_many_entries "p/over" is the seventh. The sparse entry
// stores a few bytes but claims 64 << 30, and it is the claimed length that counts.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ExtractLimits,
    ::testing::Values(
        LimitCase{"at_every_limit",
                  {Dir("p/"),
                   File("p/a", std::string(1000, 'a')),
                   File("p/b", std::string(1000, 'b')),
                   File("p/c", std::string(500, 'c')),
                   Dir("p/d/"),
                   Symlink("p/e", "a")},
                  ""},
        LimitCase{"entry_over",
                  {Dir("p/"), File("p/over", std::string(1001, 'x'))},
                  "entry \"p/over\" is 1001 bytes, more than the 1000 bytes one entry may hold" +
                      kEntryRule},
        LimitCase{"sparse_entry_counts_its_holes",
                  {Dir("p/"), SparseFile("p/over", std::int64_t{64} << 30, "data")},
                  "entry \"p/over\" is 68719476736 bytes, more than the 1000 bytes one entry may "
                  "hold" +
                      kEntryRule},
        LimitCase{"total_over",
                  {File("p/a", std::string(1000, '0')),
                   File("p/b", std::string(1000, '0')),
                   File("p/over", std::string(501, '0'))},
                  "archive unpacks to more than 2500 bytes at entry \"p/over\" "
                  "(server.limits.archive_total_size)"},
        LimitCase{"too_many_entries",
                  {Dir("p/"),
                   Dir("p/1/"),
                   Dir("p/2/"),
                   Dir("p/3/"),
                   Dir("p/4/"),
                   Dir("p/5/"),
                   File("p/over", "")},
                  "archive holds more than 6 entries (server.limits.archive_entries)"}),
    [](const auto& p) { return p.param.name; });

TEST_F(Extract, SparseFileWithinTheLimitKeepsItsLength) {
    // The stored "head" is 4 bytes and the hole after it reads as 896 zeros, 900 in all and so
    // below the limit of 1000.
    ASSERT_TRUE(ExtractTarGzFromMemory(
        BuildTarGz({SparseFile("s", 900, "head")}), dest(), StripFirstDir::No, kSmall));
    EXPECT_EQ(dir.Read("out/s"), "head" + std::string(896, '\0'));
}

TEST_F(Extract, DefaultExtractorAppliesItsLimits) {
    const std::string archive = BuildTarGz({File("p/over", std::string(1001, 'x'))});
    MemoryReader reader(archive);
    // Limits given to the constructor have to reach the stripping call, which takes none itself.
    DefaultArchiveExtractor extractor(kSmall);
    auto result = extractor.ExtractTarGzStripFirstDir(reader, dest());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().ends_with(kEntryRule)) << result.error().message();
}

} // namespace
} // namespace dorvane::archive
