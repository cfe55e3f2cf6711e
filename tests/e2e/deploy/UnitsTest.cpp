// The systemd units docs/deploy.md shows are units systemd accepts as they stand: each one
// is taken from the page, its program path pointed at the kovra just built, and checked by
// systemd-analyze verify, which must neither fail nor warn.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/Command.h"
#include "Support/TempTree.h"

namespace {

// (unit file name, its text) for every ```ini block the page introduces with the unit's
// path under /etc/systemd/system/.
std::vector<std::pair<std::string, std::string>> DocumentedUnits() {
    const std::string page =
        testfs::ReadFile(std::filesystem::path(KOVRA_SOURCE_DIR) / "docs" / "deploy.md");
    std::vector<std::pair<std::string, std::string>> units;
    const std::string place = "`/etc/systemd/system/";
    const std::string fence = "```ini\n";
    for (std::size_t at = page.find(place); at != std::string::npos;
         at = page.find(place, at + 1)) {
        const std::size_t name_end = page.find('`', at + 1);
        const std::size_t start = page.find(fence, at);
        if (name_end == std::string::npos || start == std::string::npos) break;
        const std::size_t end = page.find("\n```", start + fence.size());
        if (end == std::string::npos) break;
        units.emplace_back(page.substr(at + place.size(), name_end - at - place.size()),
                           page.substr(start + fence.size(), end + 1 - start - fence.size()));
    }
    return units;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(DeployUnits, SystemdAcceptsEveryDocumentedUnit) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0 &&
        ::access("/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not on this machine (a system without systemd)";
    const auto units = DocumentedUnits();
    ASSERT_EQ(units.size(), 2u) << "docs/deploy.md shows kovra.service and kovra@.service";
    TempTree tree("kovra-units");
    std::vector<std::string> files;
    for (const auto& [name, text] : units) {
        SCOPED_TRACE(name);
        // What the page asks of every unit that runs kovra.
        for (std::string_view line :
             {"ExecStartPre=/usr/local/bin/kovra --config /srv/kovra --check\n",
              "ExecReload=/bin/kill -HUP $MAINPID\n", "StandardError=journal\n",
              "AmbientCapabilities=CAP_NET_BIND_SERVICE\n", "Restart=on-failure\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line;
        EXPECT_EQ(text.find("WorkingDirectory="), std::string::npos);
        files.push_back(tree.Write(name, Replaced(text, "/usr/local/bin/kovra", KOVRA_BIN)));
    }
    // A unit systemd would refuse, to show that the check can fail here.
    const std::string broken =
        tree.Write("broken.service", Replaced(units[0].second, "ExecStart=", "ExecStrat="));
    EXPECT_NE(RunCommand("systemd-analyze verify " + broken + " 2>&1").status, 0);

    std::string command = "systemd-analyze verify";
    for (const std::string& file : files) command += " '" + file + "'";
    const CommandResult verified = RunCommand(command + " 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.text;
    // Warnings (an unknown key, a value it ignores) leave the status at 0: none is allowed.
    EXPECT_EQ(verified.text.find(tree.Root().string()), std::string::npos) << verified.text;
}

}  // namespace
