// update-program: a small program of this machine that the update tests package as a new agent.
// As `quorvale-agent` it plays the new program's first start, chosen by QUORVALE_TEST_NEW_PROGRAM:
//   "crash"            ends by SIGSEGV before doing anything
//   "exit"             ends at once with status 0, its start never confirmed
//   "hang"             writes "<pid>" to hung.txt beside itself and then waits for ever, deaf to
//                      SIGTERM, its start never confirmed
//   "confirm" (default) writes "<pid> <arguments>" to relaunched.txt beside itself and confirms
//                      its start as the agent does, by removing the swap journal ".quorvale-swap"
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* behaviour = std::getenv("QUORVALE_TEST_NEW_PROGRAM");
    if (behaviour != nullptr && std::strcmp(behaviour, "crash") == 0) {
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
        return 3;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[0]).parent_path();
    if (behaviour != nullptr && std::strcmp(behaviour, "exit") == 0) return 0;
    if (behaviour != nullptr && std::strcmp(behaviour, "hang") == 0) {
        std::signal(SIGTERM, SIG_IGN);
        {
            std::ofstream out(folder / "hung.txt.tmp");
            out << ::getpid() << "\n";
        }
        std::filesystem::rename(folder / "hung.txt.tmp", folder / "hung.txt");
        for (;;) ::pause();
    }
    std::string line = std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    {
        std::ofstream out(folder / "relaunched.txt.tmp");
        out << line << "\n";
    }
    std::filesystem::rename(folder / "relaunched.txt.tmp", folder / "relaunched.txt");
    std::error_code ignored;
    std::filesystem::remove(folder / ".quorvale-swap", ignored);
    return 0;
}
