// Floating-point conversion of 10^6 values from foreign formats to this
// machine's, each against a memcpy of the same number of bytes.
#include "harness.h"

#include "syss/error.h"
#include "syss/mach.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int count = 1000000;
constexpr int runs = 30;

// Values of everyday magnitudes (1e-12 to 1e12), both signs.
template <typename T> std::vector<T> sample_values() {
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> decade(-12, 12);
    std::vector<T> values(count);
    for (T &v : values) {
        double x = mantissa(random);
        for (int d = decade(random); d > 0; --d)
            x *= 10;
        for (int d = decade(random); d < 0; ++d)
            x /= 10;
        v = static_cast<T>(random() & 1 ? -x : x);
    }
    return values;
}

template <typename T>
void run_case(const char *name, const MACH_representation &foreign, void (*convert)(int, void *)) {
    const MACH_representation &local = MACH_representations[MACH_ask_local_machine()];
    std::vector<T> values = sample_values<T>();
    // The foreign bytes, made once by converting the local values.
    std::vector<T> pristine = values;
    MACH_set_conversion(&local, &foreign);
    convert(count, pristine.data());

    const size_t bytes = sizeof(T) * count;
    std::vector<T> work(count), copy(count);

    // Both timings start from a freshly copied work buffer, so that the
    // copy and the conversion meet the same cache state.
    auto refresh = [&] { std::memcpy(work.data(), pristine.data(), bytes); };
    double baseline = syss_bench::best_of(runs, refresh, [&] {
        std::memcpy(copy.data(), work.data(), bytes);
        syss_bench::keep(copy.data());
    });

    MACH_set_conversion(&foreign, &local);
    double converting = syss_bench::best_of(runs, refresh, [&] {
        convert(count, work.data());
        syss_bench::keep(work.data());
    });
    syss_bench::report(name, converting, baseline);
    MACH_set_conversion(&local, &local);
}

} // namespace

int main() {
    ERROR_init_module_no_log_file();
    MACH_init_module();
    const MACH_representation &portable = MACH_representations[MACH_PORTABLE_MACHINE];
    const MACH_representation &vax = MACH_representations[2];
    const MACH_representation &ibm = MACH_representations[9];
    run_case<double>("MACH_convert_doubles IEEE big-endian to local", portable,
                     MACH_convert_doubles);
    run_case<double>("MACH_convert_doubles VAX D to IEEE", vax, MACH_convert_doubles);
    run_case<double>("MACH_convert_doubles IBM to IEEE", ibm, MACH_convert_doubles);
    run_case<float>("MACH_convert_floats IEEE big-endian to local", portable, MACH_convert_floats);
    run_case<float>("MACH_convert_floats VAX F to IEEE", vax, MACH_convert_floats);
    run_case<float>("MACH_convert_floats IBM to IEEE", ibm, MACH_convert_floats);
    return 0;
}
