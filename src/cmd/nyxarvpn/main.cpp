// The agent's entry point. For now it knows its usage; the service host, the service verbs and
// the setup wizard join here.
#include <cstdio>
#include <string_view>

namespace {

void PrintUsage(const char* argv0) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -dev\n"
               "    \tGeliştirici modu (Logları ekrana basar)\n"
               "  -service string\n"
               "    \tServis komutları: install, uninstall, start, stop\n"
               "  -setup\n"
               "    \tKurulum sihirbazını başlatır\n",
               argv0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : "nyxarvpn";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--h" || arg == "--help") {
      PrintUsage(argv0);
      return 0;
    }
  }
  std::fprintf(stderr, "nyxarvpn: the service host is not available in this build yet\n");
  PrintUsage(argv0);
  return 2;
}
