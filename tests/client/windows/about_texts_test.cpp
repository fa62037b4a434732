/*
 * Checks the text builders behind an About window and the reader that collects the system facts
 * they print. The formatting tests pass one fixed SystemInfo to the builders and compare whole
 * strings, so a changed tab, separator or line break shows up. The last test writes a small file
 * tree under the temporary directory and reads it back through readSystemInfo, whose root argument
 * stands in for the real file system root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/windows/about/about_texts.h"

namespace {

using namespace qelc::about;

SystemInfo sample() {
    return {"ThinkPad X1", "Debian GNU/Linux", "12 (bookworm)", "Intel(R) Core(TM) i7", "GenuineIntel"};
}

TEST(AboutTexts, VersionAndSupportBlock) {
    const SystemInfo info = sample();
    // The vendor "GenuineIntel" is shortened to "Intel", while "AuthenticAMD" below passes through
    // unchanged.
    EXPECT_EQ(shortOSEnvironment(info), "Debian GNU/Linux 12 (bookworm) / Intel");
    EXPECT_EQ(versionInfoString("3.1", "2026-12-01", info),
              "v.3.1/2026-12-01 on Debian GNU/Linux 12 (bookworm) / Intel");
    // Without a date the slash goes too.
    EXPECT_EQ(versionInfoString("3.1", "", info), "v.3.1 on Debian GNU/Linux 12 (bookworm) / Intel");
    EXPECT_EQ(vendorText("AuthenticAMD"), "AuthenticAMD");
    const std::string tail =
        "\n\nSystem Information\nModel:  \tThinkPad X1\nOS:     \tDebian GNU/Linux 12 (bookworm)"
        "\nCPU:    \tIntel(R) Core(TM) i7\n";
    EXPECT_EQ(supportBlock("Client", "v.3.1", "", info), "Client\nv.3.1" + tail);
    EXPECT_EQ(supportBlock("Client", "v.3.1", "abc123", info), "Client\nv.3.1\nbuild abc123" + tail);
}

TEST(AboutTexts, AdvancedBlock) {
    EXPECT_EQ(
        advancedInfoBlock("Client", "3.1", "2026-12-01", sample()),
        "Client v.3.1/2026-12-01\nModel:  \tThinkPad X1\nOS:     \tDebian GNU/Linux 12 (bookworm) on Intel"
        "\nCPU:    \tIntel(R) Core(TM) i7\n");
}

TEST(AboutTexts, MailAddressEscapesSubjectAndBodyOnly) {
    // A raw & or ? in the subject or body would be read as mail link syntax, so they become %26
    // and %3F. The é is escaped as its two UTF-8 bytes, and the plus in the address stays.
    const std::string mail = supportMailAddress("help+desk@example.org", "A&B?", "x=1&y\n\xc3\xa9");
    EXPECT_EQ(mail, "mailto:help+desk@example.org?subject=A%26B%3F%20Support%20request&body="
                    "%0A%0A%0A--------------------%0ASupport%20information%3A%0A%0Ax%3D1%26y%0A%C3%A9");
}

TEST(AboutTexts, SystemInfoFromFiles) {
    // The process id keeps parallel runs out of each other's tree.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("about-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "sys/class/dmi/id");
    std::filesystem::create_directories(root / "proc");
    std::filesystem::create_directories(root / "etc");
    // The trailing blank and newline must be trimmed. Each temporary stream closes at the end of
    // its statement, so the data is on file before it is read.
    std::ofstream(root / "sys/class/dmi/id/product_name") << "Box 9000 \n";
    // The first "model name" wins over the one after the very long line.
    std::ofstream(root / "proc/cpuinfo")
        << "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Fast CPU\n"
        << std::string(10000, 'x') << "\nmodel name\t: Second\n";
    std::ofstream(root / "etc/os-release") << "NAME=\"Some Linux\"\nVERSION_ID=\"7\"\nbroken line\n";
    const SystemInfo info = readSystemInfo(root.string());
    EXPECT_EQ(info.model, "Box 9000");
    EXPECT_EQ(info.cpuVendor, "GenuineIntel");
    EXPECT_EQ(info.cpuBrand, "Fast CPU");
    EXPECT_EQ(info.osName, "Some Linux");
    EXPECT_EQ(info.osVersion, "7");
    std::filesystem::remove_all(root);

    // A root that doesn't exist gives empty fields, not an error.
    const SystemInfo none = readSystemInfo((root / "missing").string());
    EXPECT_TRUE(none.model.empty() && none.osName.empty() && none.cpuBrand.empty());
}

} // namespace
