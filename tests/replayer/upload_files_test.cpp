// The file an "upload" step names: only a file inside the files folder, however the name or a link
// in the folder tries to reach out of it.
#include "replayer/upload_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A real folder tree with real links is built on disk, and each name in the table goes through
// upload_file_path. It either returns the path of the file with links resolved or throws an Error
// that tells why the name was refused.
TEST(UploadFiles, OnlyFilesInsideTheFolderAreChosen) {
    testing::TempDir dir{"upload-files"};
    // The expected paths start from the canonical root because a chosen path comes back with its
    // links resolved. If the temporary directory itself lay behind a link, comparing with
    // dir.path() would fail for good names.
    const fs::path root = fs::canonical(dir.path());
    dir.write("files/stock.csv", "sku\n");
    dir.write("files/sub/deep.csv", "sku\n");
    // This folder's name begins with "files", so a check that only compared the start of the path
    // text would take it for the inside of the files folder. The sibling.csv link relies on that.
    dir.write("files-old/old.csv", "sku\n");
    dir.write("secret.txt", "do not send\n");
    fs::create_symlink(root / "secret.txt", root / "files" / "escape.csv");
    fs::create_symlink("../files-old/old.csv", root / "files" / "sibling.csv");
    fs::create_symlink("stock.csv", root / "files" / "alias.csv");
    // gone.csv is never written, so this link has no target and must be reported as a missing
    // file.
    fs::create_symlink(root / "files" / "gone.csv", root / "files" / "dangling.csv");
    // A link to a folder: "up/secret.txt" holds no ".." and ends in a regular file, so only
    // resolving the links on the way shows that it leaves.
    fs::create_symlink(root, root / "files" / "up");
    const fs::path files = dir / "files";
    const std::string where = files.string();

    struct Case {
        std::string name;
        std::optional<fs::path> chosen;  // nothing: refused
        std::string error = "";
    };
    // "sub/../stock.csv" is refused even though it would end inside the folder: any ".." is
    // enough. The last name is given its length, 9 + 1 + 4 = 14, because a plain literal would
    // stop at the NUL and become the valid "stock.csv".
    const std::vector<Case> cases = {
        {"stock.csv", root / "files/stock.csv"},
        {"sub/deep.csv", root / "files/sub/deep.csv"},
        {"./stock.csv", root / "files/stock.csv"},
        // A link inside the folder to a file inside it is that file.
        {"alias.csv", root / "files/stock.csv"},
        {"", std::nullopt, "the upload step names no file: its value is empty"},
        {"../secret.txt", std::nullopt, "cannot upload '../secret.txt': '..' leaves the files folder " + where},
        {"sub/../stock.csv", std::nullopt, "cannot upload 'sub/../stock.csv': '..' leaves the files folder " + where},
        {(root / "files/stock.csv").string(), std::nullopt, "an absolute path leaves the files folder " + where},
        {"/etc/passwd", std::nullopt, "cannot upload '/etc/passwd': an absolute path leaves the files folder"},
        {"escape.csv", std::nullopt, "cannot upload 'escape.csv': it is a link that leaves the files folder " + where},
        {"sibling.csv", std::nullopt, "cannot upload 'sibling.csv': it is a link that leaves the files folder"},
        {"up/secret.txt", std::nullopt, "cannot upload 'up/secret.txt': it is a link that leaves the files folder"},
        {"missing.csv", std::nullopt, "cannot upload 'missing.csv': no such file in " + where},
        {"dangling.csv", std::nullopt, "cannot upload 'dangling.csv': no such file in " + where},
        {"sub", std::nullopt, "cannot upload 'sub': it is not a file"},
        {".", std::nullopt, "cannot upload '.': it is not a file"},
        {std::string("stock.csv\0.png", 14), std::nullopt, "cannot upload a file name that holds a NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const fs::path chosen = upload_file_path(files, c.name);
            ASSERT_TRUE(c.chosen.has_value()) << "chose " << chosen;
            EXPECT_EQ(chosen, *c.chosen);
        } catch (const Error& e) {
            // A refusal of a name that should be chosen ends the whole test here, with the error
            // text as the message.
            ASSERT_FALSE(c.chosen.has_value()) << e.what();
            EXPECT_THAT(std::string(e.what()), HasSubstr(c.error));
        }
    }
}

TEST(UploadFiles, ARunWithoutItsFolderSaysSo) {
    testing::TempDir dir{"upload-files"};
    try {
        // An empty folder path means the run has none, which is told apart from the folder below
        // that is named but does not exist.
        upload_file_path({}, "stock.csv");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "cannot upload 'stock.csv': this run has no files folder");
    }
    try {
        upload_file_path(dir / "files", "stock.csv");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot upload 'stock.csv': there is no files folder " + (dir / "files").string());
    }
    // The files folder sits beside the plan file. Neither path is created in this test, so the
    // answer comes from the path alone.
    EXPECT_EQ(files_folder_of(dir / "plans" / "shop.json"), dir / "plans" / "files");
}

}  // namespace
}  // namespace smoke
