// Reading a point list of one million points: through the byte cursor from memory and from a file, and
// through a std::istream one byte at a time (the way the codec read before the cursor). The results must
// agree; prints nanoseconds per point and the ratios.
//     codec_bench [points]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_cursor.h"
#include "base/codec.h"

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

// The varint decoder on top of istream::get, as a reference reader.
uint64_t stream_varint(std::istream& in) {
    const int first = in.get();
    if (first < 0) return 0;
    if (first < 128) return uint64_t(first);
    unsigned length = 0;
    while (length < 8 && (first & (0x80 >> length))) length++;
    uint64_t bytes = 0;
    for (unsigned i = 0; i < std::min(length, 8u); i++) bytes |= uint64_t(uint8_t(in.get())) << (8 * i);
    if (length == 8) return bytes;
    const unsigned low_bits = 7 - length;
    return VARINT_BASE[length] + (uint64_t(first) & ((1u << low_bits) - 1)) + (bytes << low_bits);
}

std::vector<IntPoint> stream_points(std::istream& in) {
    const uint64_t count = stream_varint(in);
    std::vector<IntPoint> points;
    uint64_t x = 0, y = 0;
    for (uint64_t i = 0; i < count && in; i++) {
        x += uint64_t(signed_from_code(stream_varint(in)));
        y += uint64_t(signed_from_code(stream_varint(in)));
        points.push_back({int64_t(x), int64_t(y)});
    }
    return points;
}

template <class F>
double seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::vector<IntPoint> points(n);
    for (std::size_t i = 0; i < n; i++) points[i] = {int64_t(i * 7919 % 1000003) * 100, -int64_t(i % 5000) * 300};
    std::string bytes;
    write_points(bytes, points);
    const std::string path = "codec_bench.bin";
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

    std::vector<IntPoint> memory, from_file, reference;
    const double t_memory = seconds([&] {
        ByteCursor in(bytes);
        memory = read_points(in);
    });
    const double t_file = seconds([&] {
        auto source = FileSource::open(path);
        ByteCursor in(*source);
        from_file = read_points(in);
    });
    const double t_stream = seconds([&] {
        std::istringstream in(bytes);
        reference = stream_points(in);
    });
    std::remove(path.c_str());
    if (memory != points || from_file != points || reference != points) {
        std::printf("results disagree\n");
        return 1;
    }
    auto per_point = [n](double t) { return t * 1e9 / double(n); };
    std::printf("%zu points (%zu bytes)\n", n, bytes.size());
    std::printf("  cursor over memory   %6.2f ns/point\n", per_point(t_memory));
    std::printf("  cursor over a file   %6.2f ns/point\n", per_point(t_file));
    std::printf("  istream byte by byte %6.2f ns/point (%.1fx the memory cursor)\n", per_point(t_stream),
                t_stream / t_memory);
    return 0;
}
