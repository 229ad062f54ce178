// The machine's readings: the CPU quota of the process's cgroups and the time its CPUs have spent.
// Each reads below a root folder, "" for this machine's own, so that a test can give it a stand-in.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Module functions

double ReadCpuQuota(const char* root)
{
    double smallest = 0;
    std::ifstream memberships(std::string(root) + "/proc/self/cgroup");
    for (std::string line; std::getline(memberships, line);) {
        // "0::/path" for cgroup v2, "4:cpu,cpuacct:/path" for v1's cpu controller
        const size_t colon = line.find(':'), second = line.find(':', colon + 1);
        const std::string controllers = "," + line.substr(colon + 1, second - colon - 1) + ",";
        const bool v2 = line.compare(0, 3, "0::") == 0;
        if (second == std::string::npos || (!v2 && controllers.find(",cpu,") == std::string::npos)) continue;
        // Where the cgroup's folder is not at its own path, as in a container, a folder above it is.
        for (const char* mount :
             v2 ? std::vector<const char*>{"", "/unified"} : std::vector<const char*>{"/cpu", "/cpu,cpuacct"}) {
            for (std::string path = line.substr(second + 1);; path.erase(path.rfind('/'))) {
                const std::string folder = std::string(root) + "/sys/fs/cgroup" + mount + path + "/";
                std::string quota;
                double period = 0;
                if (!(std::ifstream(folder + "cpu.max") >> quota >> period)) {
                    std::ifstream(folder + "cpu.cfs_quota_us") >> quota;
                    std::ifstream(folder + "cpu.cfs_period_us") >> period;
                }
                const double cpus = period > 0 && atof(quota.c_str()) > 0 ? atof(quota.c_str()) / period : 0;
                if (cpus > 0 && (smallest == 0 || cpus < smallest)) smallest = cpus;
                if (path.find('/') == std::string::npos || path == "/") break;
            }
        }
    }
    return smallest;
}

CpuTimes ReadCpuTimes(const char* root, const cpu_set_t& cpus)
{
    CpuTimes times;
    std::ifstream stat(std::string(root) + "/proc/stat");
    for (std::string name, rest; stat >> name && name.compare(0, 3, "cpu") == 0;) {
        std::getline(stat, rest);
        const int cpu = atoi(name.c_str() + 3);
        if (name == "cpu" || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus)) continue;
        // An older kernel gives fewer fields than today's: the missing ones count as nothing.
        std::istringstream fields(rest);
        double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        fields >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        times.busy += user + nice + system + irq + softirq + steal;
        times.all += user + nice + system + idle + iowait + irq + softirq + steal;
    }
    return times;
}
