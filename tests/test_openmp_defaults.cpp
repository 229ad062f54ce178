// The program's waiting and binding settings for the OpenMP runtime: in force when the user gave
// none, and never in the way of the user's own. Each case starts a small program, linked with the
// same start-up code as the viewer, that reports what the runtime took.
#include <fcntl.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

// The probe's output, stdout then stderr, when started with the caller's environment less every
// OpenMP variable, plus `extra`.
static std::string RunProbe(const std::vector<std::string>& extra)
{
    std::vector<std::string> environment = EnvironmentWithout({"OMP_", "GOMP_", "KMP_"});
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(&text[0]);
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        char* argv[] = {const_cast<char*>(BRELVANE_OPENMP_PROBE), nullptr};
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// The value the runtime reports for one of its variables: libgomp writes NAME = 'value', libomp
// [host] NAME='value'. Empty when it reports no such variable.
static std::string Reported(const std::string& output, const std::string& name)
{
    for (const std::string& form : {" " + name + " = '", "] " + name + "='"}) {
        const size_t at = output.find(form);
        if (at == std::string::npos) continue;
        const size_t begin = at + form.size();
        return output.substr(begin, output.find('\'', begin) - begin);
    }
    return "";
}

// KMP_BLOCKTIME as libomp 14 reports it, in milliseconds with no unit: '200'. libomp 19 counts in
// microseconds and writes '200ms, with its unit and without the closing quote, and its greatest value,
// INT_MAX microseconds, as '2147483ms where libomp 14 wrote its own greatest, '2147483647'.
static std::string ReportedBlockTime(const std::string& output)
{
    std::string value = Reported(output, "KMP_BLOCKTIME");
    value = value.substr(0, value.find('\n'));
    if (value.size() > 2 && value.compare(value.size() - 2, 2, "ms") == 0) {
        value.resize(value.size() - 2);
        if (value == "2147483") value = "2147483647";
    }
    return value;
}

struct DefaultsCase {
    std::vector<std::string> userSettings;
    const char* spinCount;  // what libgomp takes for GOMP_SPINCOUNT
    const char* blockTime;  // what libomp takes for KMP_BLOCKTIME
    omp_proc_bind_t binding;
};

TEST(OpenMPDefaultsTest, ShortWaitingAndBindingUnlessTheUserChoseOtherwise)
{
    const DefaultsCase cases[] = {
        {{}, "10000", "0", omp_proc_bind_close},
        // A user's waiting policy stands, though the program's spin count would outrank it.
        {{"OMP_WAIT_POLICY=active"}, "30000000000", "2147483647", omp_proc_bind_close},
        {{"GOMP_SPINCOUNT=123"}, "123", "200", omp_proc_bind_close},
        {{"KMP_BLOCKTIME=7"}, "300000", "7", omp_proc_bind_close},
        {{"OMP_PROC_BIND=false"}, "10000", "0", omp_proc_bind_false},
        {{"OMP_PROC_BIND=spread", "OMP_WAIT_POLICY=passive"}, "0", "0", omp_proc_bind_spread},
        // A team the user sized is not bound to the first cores.
        {{"OMP_NUM_THREADS=2"}, "10000", "0", omp_proc_bind_false},
    };
    for (const DefaultsCase& c : cases) {
        std::string label = "user settings:";
        for (const std::string& setting : c.userSettings) label += " " + setting;
        SCOPED_TRACE(label);
        const std::string output = RunProbe(c.userSettings);
        EXPECT_NE(output.find("proc_bind=" + std::to_string(int(c.binding)) + "\n"), std::string::npos) << output;
        const std::string spinCount = Reported(output, "GOMP_SPINCOUNT");
        const std::string blockTime = ReportedBlockTime(output);
        ASSERT_FALSE(spinCount.empty() && blockTime.empty()) << "the runtime reports neither way of waiting:\n"
                                                             << output;
        if (!spinCount.empty()) {
            EXPECT_EQ(spinCount, c.spinCount);
        }
        if (!blockTime.empty()) {
            EXPECT_EQ(blockTime, c.blockTime);
        }
    }
}
