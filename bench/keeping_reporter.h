// A reporter that prints the results as the console reporter does and keeps every one, so that
// a benchmark can hold its ratios to their targets after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench_report {

class KeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                kept_.insert_or_assign(run.benchmark_name(), run);
    }

    // The result registered as name, whatever the library appended to it ("/manual_time",
    // "/iterations:3"), or null. "select_all/5000" does not find "select_all/50000".
    const Run *Find(const std::string &name) const
    {
        for (const auto &[full, run] : kept_)
            if (full == name || full.rfind(name + "/", 0) == 0)
                return &run;
        return nullptr;
    }

    // Processor time, wall time and a counter per iteration; -1 when the result is missing, as
    // it is when a filter left its benchmark out.
    double CpuTime(const std::string &name) const
    {
        const Run *run = Find(name);
        return run ? run->GetAdjustedCPUTime() : -1;
    }
    double RealTime(const std::string &name) const
    {
        const Run *run = Find(name);
        return run ? run->GetAdjustedRealTime() : -1;
    }
    double Counter(const std::string &name, const std::string &counter) const
    {
        const Run *run = Find(name);
        if (!run)
            return -1;
        const auto found = run->counters.find(counter);
        return found == run->counters.end() ? -1 : found->second.value;
    }

private:
    std::map<std::string, Run> kept_;
};

} // namespace bench_report
