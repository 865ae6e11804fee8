// Installing as a service: `cmake --install` into a fresh prefix, the installed tree serving as
// the systemd unit arranges it, and the unit checked by systemd's own verifier.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/integration/fixture.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
  // Stays -1 when the command could not be started or was ended by a signal, so a check against 0
  // fails in both cases.
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// The command goes through the shell, so callers put paths in single quotes to keep spaces in them
// together. The redirection is added at the end of the text, which sends a single command's error
// output into the same pipe as its normal output.
Ran run(const std::string& command) {
  Ran ran;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buf[4096];
  // The pipe is drained before pclose, which waits for the command to end: closing it early would
  // lose output and could stop the command with a broken pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) ran.output.append(buf, n);
  const int status = ::pclose(pipe);
  // WEXITSTATUS has a meaning only for a process that exited by itself, hence the WIFEXITED test
  // first.
  ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// A file that cannot be opened gives an empty string, not an error; the searches for expected text
// are what notice it.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary prefix that this build was installed into.
class Installed {
 public:
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable string. A
  // constructor cannot use ASSERT, so a failed install is recorded and the test body still runs.
  Installed() {
    std::string pattern = (fs::temp_directory_path() / "varnetto-install-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    Ran ran = Install();
    EXPECT_EQ(ran.exitCode, 0) << ran.output;
  }
  ~Installed() {
    // With an error_code, remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Can be called again on the same object: the prefix stays the same, so a second call installs
  // over the first tree.
  Ran Install() const {
    return run("'" VARNETTO_CMAKE "' --install '" VARNETTO_BUILD_DIR "' --prefix '" +
               Prefix().string() + "'");
  }
  // One level below the directory mkdtemp made, so the install has to create the prefix itself.
  fs::path Prefix() const { return root_ / "prefix"; }
  fs::path Unit() const { return Prefix() / "lib/systemd/system/varnetto.service"; }
  fs::path Settings() const { return Prefix() / "etc/varnetto/varnetto.env"; }
  fs::path Templates() const { return Prefix() / "share/varnetto/templates"; }

 private:
  fs::path root_;
};

TEST(Install, PutsTheServerTemplatesUnitAndPrivateSettingsInPlace) {
  Installed installed;
  const fs::path bin = installed.Prefix() / "bin/varnetto";
  EXPECT_TRUE((fs::status(bin).permissions() & fs::perms::owner_exec) != fs::perms::none);
  for (const char* file : {"login.pages.tmpl", "head.pages.tmpl", "assets/app.css",
                           "assets/vendor/htmx.min.js", "assets/vendor/bulma.min.css"}) {
    EXPECT_TRUE(fs::is_regular_file(installed.Templates() / file)) << file;
  }

  const std::string unit = readFile(installed.Unit());
  const std::string prefix = installed.Prefix().string();
  for (const std::string& line :
       {"ExecStart=" + prefix + "/bin/varnetto",
        "EnvironmentFile=" + prefix + "/etc/varnetto/varnetto.env",
        "BindReadOnlyPaths=" + prefix + "/share/varnetto/templates:/var/lib/varnetto/templates",
        std::string("StateDirectory=varnetto"), std::string("WorkingDirectory=/var/lib/varnetto"),
        std::string("ReadWritePaths=/var/lib/varnetto"), std::string("NoNewPrivileges=yes"),
        std::string("ProtectSystem=strict"), std::string("ProtectHome=yes"),
        std::string("PrivateTmp=yes")}) {
    // The newlines on both sides demand a whole line: a commented-out setting or one with a longer
    // value does not match.
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // Settings and secrets stay out of the unit, which anyone may read.
  EXPECT_EQ(unit.find("Environment="), std::string::npos);
  // The search is case-sensitive, so the lower-case paths in the unit do not trip it.
  EXPECT_EQ(unit.find("VARNETTO_"), std::string::npos);

  const std::string settings = readFile(installed.Settings());
  // The mode must be exactly 0600. The mask leaves out bits beyond perms::all before comparing.
  EXPECT_EQ(fs::status(installed.Settings()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The newlines anchor the key to a line of its own with exactly 64 lower-case hex digits; 63 or
  // 65 would not match.
  ASSERT_TRUE(std::regex_search(settings, std::regex("\nVARNETTO_SECRET_KEY=([0-9a-f]{64})\n")))
      << settings;

  // Installing again (an upgrade) keeps the administrator's settings and their key.
  std::ofstream(installed.Settings(), std::ios::app) << "VARNETTO_TMDB_TOKEN=set-by-hand\n";
  // The temporary stream above is closed at the end of its statement, so this read includes the
  // added line.
  const std::string edited = readFile(installed.Settings());
  const Ran again = installed.Install();
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(readFile(installed.Settings()), edited);
}

TEST(Install, InstalledTreeServesFromTheStateDirectory) {
  Installed installed;
  itest::Options options;
  options.binary = (installed.Prefix() / "bin/varnetto").string();
  options.copyTemplates = false;
  // The server must not start yet: its templates are linked in first, and creating the link throws
  // if something is already at that path.
  options.start = false;
  itest::Server srv(options);
  // What the unit's BindReadOnlyPaths shows the service at ./templates.
  fs::create_directory_symlink(installed.Templates(), srv.Dir() / "templates");
  srv.Start();
  EXPECT_EQ(srv.Get("/healthz").status, 200);
  const auto login = srv.Get("/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("<form"), std::string::npos);
  EXPECT_EQ(srv.Get("/templates/assets/vendor/htmx.min.js").status, 200);
  // Both appear in the server's working directory although the binary lies under the prefix, as
  // the unit's WorkingDirectory needs.
  EXPECT_TRUE(fs::is_directory(srv.Dir() / "upload"));
  EXPECT_TRUE(fs::is_regular_file(srv.Dir() / "varnetto_db.db"));
}

TEST(Install, UnitPassesSystemdVerify) {
  // "command -v" is answered by the shell itself. Testing it first skips the install on machines
  // without the tool.
  if (run("command -v systemd-analyze").exitCode != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  Installed installed;
  const Ran verified = run("systemd-analyze verify '" + installed.Unit().string() + "'");
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  // Unknown or malformed settings are reported, then ignored with a zero status.
  EXPECT_EQ(verified.output.find("varnetto.service"), std::string::npos) << verified.output;
}

}  // namespace
