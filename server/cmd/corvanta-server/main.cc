// Process entry of corvanta-server. The command tree arrives with the command
// line; until then every invocation prints the version and exits.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("corvanta-server %s\n", CORVANTA_VERSION);
  return 0;
}
