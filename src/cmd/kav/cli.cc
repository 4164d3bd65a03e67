/*
 * Builds kav's command line on a FlagSet bound to the fields of Options. Parse lets the flag set
 * fill those fields, then turns help, flag errors and --version into an exit outcome after
 * printing the matching text, and leaves kRun otherwise.
 */
#include "cmd/kav/cli.h"

#include <cstdio>

#include "base/flags.h"
#include "cmd/kav/build_info.h"

namespace kav::cli {

std::string UsageText() {
  return "Usage: kav [options]\n"
         "\n"
         "KAV (Varnel) - S3-compatible caching proxy for Ostrel\n"
         "\n"
         "Options:\n"
         "  --version              Print version information and exit\n"
         "  --config PATH          Path to YAML configuration file\n"
         "  --disable-cache        Disable caching (pass-through mode)\n"
         "  --http-port PORT       HTTP port (default: 8080, env: KAV_HTTP_PORT)\n"
         "  --log-level LEVEL      Log level: debug, info, warn, error (default: info, env: KAV_LOG_LEVEL)\n"
         "  --log-format FORMAT    Log format: json or console (default: json, env: KAV_LOG_FORMAT)\n"
         "\n"
         "Configuration precedence: defaults < config file < environment variables < CLI flags\n"
         "See documentation for full list of environment variables (KAV_*).\n";
}

// Built from the three build stamps as four lines: title, version, build time and commit.
std::string VersionBlock() {
  return std::string("KAV (Varnel)\n") + "  Version:    " + build::kVersion + "\n" +
         "  Build Time: " + build::kBuildTime + "\n" + "  Git Commit: " + build::kGitCommit + "\n";
}

ParseOutcome Parse(const std::vector<std::string>& args) {
  ParseOutcome out;
  Options& o = out.options;
  FlagSet flags;
  flags.String("config", &o.config_path);
  flags.Bool("disable-cache", &o.disable_cache);
  flags.Bool("version", &o.version);
  flags.Int("http-port", &o.http_port);
  flags.String("log-level", &o.log_level);
  flags.String("log-format", &o.log_format);

  // Any parse failure ends the process; a help request is told apart by ErrHelp and exits 0, and
  // every other error exits 2.
  if (auto parsed = flags.Parse(args); !parsed) {
    out.action = ParseOutcome::Action::kExit;
    if (Is(parsed.error(), ErrHelp())) {
      std::fputs(UsageText().c_str(), stderr);
      out.exit_code = 0;
    } else {
      std::fprintf(stderr, "%s\n", parsed.error().What().c_str());
      std::fputs(UsageText().c_str(), stderr);
      out.exit_code = 2;
    }
    return out;
  }
  // Read only after a successful parse, so a flag given with its zero or empty value (such as
  // --http-port=0) still counts as given.
  o.http_port_given = flags.Given("http-port");
  o.log_level_given = flags.Given("log-level");
  o.log_format_given = flags.Given("log-format");
  // Checked only after a clean parse, so --version together with a bad flag exits 2 through the
  // error path instead.
  if (o.version) {
    std::fputs(VersionBlock().c_str(), stdout);
    out.action = ParseOutcome::Action::kExit;
    out.exit_code = 0;
  }
  return out;
}

}  // namespace kav::cli
