#include "program_run.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace LumoTest::Program {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

CTempPath::CTempPath()
{
    char path[] = "/tmp/lumo-cli-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    m_path = path;
}

CTempPath::~CTempPath()
{
    std::remove(m_path.c_str());
}

SRun RunProgram(const std::string& args)
{
    CTempPath out, err;
    const std::string command = std::string("timeout 120 '") + LUMO_UPDATE_PROGRAM + "' " + args + " </dev/null >" +
                                out.Path() + " 2>" + err.Path();
    const int status = std::system(command.c_str());
    SRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(out.Path());
    run.err = ReadFile(err.Path());
    return run;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

} // namespace LumoTest::Program
