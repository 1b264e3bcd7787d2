// Layout byte streams, format detection and exact scaling.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "layout/exact_rational.h"
#include "layout/streams.h"

using namespace lumo;
using namespace lumo::layout;

namespace {

// The process id is part of the name, so test processes running at the same time keep to their own
// files. Within one process the callers must pass different names.
std::string temporary_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("lumora_streams_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so the bytes are there for a reader as soon as this returns.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A path that cannot be opened yields an empty string rather than a failure, so a comparison with
// non-empty contents also shows that the file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty message stands for a successful detection; otherwise detection must fail with exactly
// this text.
struct DetectionCase {
    std::string bytes;
    LayoutFormat format;
    std::string message;
};

}  // namespace

TEST(LayoutStreams, DetectsFormats) {
    // The magic is 13 bytes long, carriage return and line feed included.
    const std::string magic = "%SEMI-OASIS\r\n";
    // Contents with zero bytes are built with an explicit length, because a string made from a
    // bare literal would end at its first zero. Ten bytes of the magic are a prefix and count as
    // truncated, while a line feed straight after the last S departs from the magic at byte 11 and
    // is merely unrecognized.
    const std::vector<DetectionCase> cases = {
        {std::string("\x00\x06\x00\x02", 4), LayoutFormat::Gds, ""},
        {std::string("\x00\x06\x00\x02\x02\x58", 6), LayoutFormat::Gds, ""},
        {magic, LayoutFormat::Oasis, ""},
        {magic + "\x01", LayoutFormat::Oasis, ""},
        {"", LayoutFormat::None, "layout format at byte 0: unrecognized content signature"},
        {"\x1f", LayoutFormat::None, "layout format at byte 0: unrecognized content signature"},
        {"\x1f\x8b\x08", LayoutFormat::None, "layout format at byte 0: gzip input is not supported yet"},
        {magic.substr(0, 10), LayoutFormat::None, "layout format at byte 0: truncated OASIS magic"},
        {"%SEMI-OASIS\n", LayoutFormat::None, "layout format at byte 0: unrecognized content signature"},
        {std::string("\x00\x06\x00\x03", 4), LayoutFormat::None,
         "layout format at byte 0: unrecognized content signature"},
    };
    for (const auto& c : cases) {
        MemoryInputStream stream(c.bytes);
        ErrorHandler error;
        // Starting from Gds shows that a failed detection still writes its output: the failing
        // cases expect None, not the value left from here.
        LayoutFormat format = LayoutFormat::Gds;
        EXPECT_EQ(stream.detect_format(format, error), c.message.empty()) << c.message;
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(error.message, c.message);
        // The reader that follows starts at the first byte.
        EXPECT_EQ(stream.position, 0u);
        // The buffer has the size of the input, so one read returns the whole content again,
        // including the bytes that detection looked at. For the empty input the read succeeds with
        // a count of 0.
        std::string again(c.bytes.size(), '\0');
        std::size_t count = 0;
        ASSERT_TRUE(stream.read_some(reinterpret_cast<uint8_t*>(again.data()), again.size(), count, error));
        EXPECT_EQ(again.substr(0, count), c.bytes);
    }
}

TEST(LayoutStreams, PeekAndRead) {
    std::string bytes;
    // Each byte equals its own offset, so a value found in the buffer tells which position it was
    // read from.
    for (int i = 0; i < 40; i++) bytes.push_back(char(i));
    MemoryInputStream stream(bytes);
    ErrorHandler error;
    uint8_t buffer[32];
    std::size_t count = 0;
    // Peeking fills the lookahead with 13 bytes but leaves position at 0; the next read must start
    // with these same bytes.
    ASSERT_TRUE(stream.peek(buffer, 13, count, error));
    EXPECT_EQ(count, 13u);
    EXPECT_EQ(stream.position, 0u);
    // Takes 5 of the 13 peeked bytes, which leaves bytes 5 to 12 in the lookahead.
    ASSERT_TRUE(stream.read_some(buffer, 5, count, error));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(buffer[4], 4);
    EXPECT_EQ(stream.position, 5u);
    // The remaining 8 peeked bytes, then straight from the source.
    ASSERT_TRUE(stream.read_some(buffer, 20, count, error));
    // 8 bytes come from the lookahead and 12 from the source, so position goes from 5 to 25 and
    // the last byte read is number 24.
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(buffer[0], 5);
    EXPECT_EQ(buffer[19], 24);
    EXPECT_EQ(stream.position, 25u);
    uint64_t value = 0;
    ASSERT_TRUE(stream.read_fixed64(value, error, "fixed"));
    // Bytes 25 to 32 hold 0x19 to 0x20, and the first byte read is the lowest of the value, so the
    // digits appear in reverse order.
    EXPECT_EQ(value, 0x201f'1e1d'1c1b'1a19ull);
    EXPECT_EQ(stream.position, 33u);
    // 7 left: a read of 10 is cut short, reported where it began, and the 7 bytes are consumed.
    EXPECT_FALSE(stream.read_exact(buffer, 10, error, "GDSII record header"));
    EXPECT_EQ(error.message, "GDSII record header at byte 33: truncated input");
    EXPECT_EQ(stream.position, 40u);
}

TEST(LayoutStreams, ReadExactAcrossLookahead) {
    MemoryInputStream stream("abcdefgh");
    ErrorHandler error;
    uint8_t buffer[8];
    std::size_t count = 0;
    ASSERT_TRUE(stream.peek(buffer, 3, count, error));
    // Three of the six bytes are in the lookahead and three must still come from the source,
    // joined without a gap or a repeat.
    ASSERT_TRUE(stream.read_exact(buffer, 6, error, "x"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "abcdef");
    EXPECT_EQ(stream.position, 6u);
    // Leftover lookahead would be handed out again by the next read, although position has already
    // passed it.
    EXPECT_TRUE(stream.lookahead.empty());
}

TEST(LayoutStreams, FileInput) {
    const std::string path = temporary_path("input.bin");
    // 3 MiB of a pattern that repeats every 256 bytes and starts 0, 7, 14, which matches no format
    // signature.
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = char(i * 7);
    write_file(path, bytes);
    ErrorHandler error;
    FileInputStream stream(path, error);
    ASSERT_TRUE(stream.is_open());
    EXPECT_EQ(stream.size(), bytes.size());
    LayoutFormat format;
    EXPECT_FALSE(stream.detect_format(format, error));
    // Detection has just failed on purpose; a fresh handler keeps its message out of the checks
    // that follow.
    error = ErrorHandler();
    std::string read(bytes.size(), '\0');
    // Reading the full size from byte 0 works only if the failed detection gave back the bytes it
    // had looked at.
    ASSERT_TRUE(stream.read_exact(reinterpret_cast<uint8_t*>(read.data()), read.size(), error, "all"));
    EXPECT_EQ(read, bytes);
    uint8_t byte;
    // The file is used up, so the error names the file size as the offset where the read began.
    EXPECT_FALSE(stream.read_exact(&byte, 1, error, "more"));
    EXPECT_EQ(error.message, "more at byte " + std::to_string(bytes.size()) + ": truncated input");
    std::remove(path.c_str());

    ErrorHandler missing;
    // The file was removed just above, so the same path now serves as one that does not exist. The
    // constructor reports this through the handler and leaves the stream closed.
    FileInputStream closed(path, missing);
    EXPECT_FALSE(closed.is_open());
    EXPECT_EQ(missing.message, "layout file " + path + " at byte 0: No such file or directory");
    ErrorHandler again;
    std::size_t count;
    // A closed stream answers reads with its own message, separate from the one given when opening
    // failed.
    EXPECT_FALSE(closed.read_some(&byte, 1, count, again));
    EXPECT_EQ(again.message, "layout file " + path + " at byte 0: file is not open");
}

TEST(LayoutStreams, FileOutputReplacesOnlyOnCommit) {
    const std::string path = temporary_path("output.bin");
    write_file(path, "old contents");
    const auto directory = std::filesystem::path(path).parent_path();
    // Counts directory entries whose name contains the target's name followed by a dot. The target
    // has no such dot after its name, so it is not counted itself, only files named after it with
    // a suffix.
    const auto leftovers = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            if (entry.path().filename().string().find(std::filesystem::path(path).filename().string() + ".") !=
                std::string::npos)
                n++;
        return n;
    };
    {
        // The block ends the stream's life without a commit, so the checks after it see what the
        // destructor leaves behind.
        ErrorHandler error;
        FileOutputStream stream(path, error);
        ASSERT_TRUE(stream.is_open());
        ASSERT_TRUE(stream.write_all(reinterpret_cast<const uint8_t*>("partial"), 7, error, "x"));
        EXPECT_EQ(stream.position, 7u);
        // Abandoned: the target keeps its contents and the temporary file goes.
    }
    EXPECT_EQ(read_file(path), "old contents");
    EXPECT_EQ(leftovers(), 0);
    {
        ErrorHandler error;
        FileOutputStream stream(path, error);
        ASSERT_TRUE(stream.write_all(reinterpret_cast<const uint8_t*>("new"), 3, error, "x"));
        // The write has succeeded, yet the target still reads as before: new bytes become visible
        // under this path through commit alone.
        EXPECT_EQ(read_file(path), "old contents");
        ASSERT_TRUE(stream.commit(error)) << error.message;
    }
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(leftovers(), 0);
    std::remove(path.c_str());

    ErrorHandler error;
    // The parent directory does not exist, so opening fails at once. The message names the path
    // that was asked for, not a temporary one.
    FileOutputStream missing_directory(path + ".d/file.gds", error);
    EXPECT_FALSE(missing_directory.is_open());
    EXPECT_EQ(error.message, "layout file " + path + ".d/file.gds at byte 0: No such file or directory");
    ErrorHandler write_error;
    EXPECT_FALSE(missing_directory.write_all(reinterpret_cast<const uint8_t*>("a"), 1, write_error, "x"));
    EXPECT_EQ(write_error.message, "layout file " + path + ".d/file.gds at byte 0: file is not open");
}

TEST(LayoutStreams, MemoryOutput) {
    MemoryOutputStream stream;
    ErrorHandler error;
    // The second write is appended to the first, and position counts the bytes of both.
    ASSERT_TRUE(stream.write_all(reinterpret_cast<const uint8_t*>("abc"), 3, error, "x"));
    ASSERT_TRUE(stream.write_all(reinterpret_cast<const uint8_t*>("de"), 2, error, "x"));
    EXPECT_EQ(stream.bytes, "abcde");
    EXPECT_EQ(stream.position, 5u);
}

namespace {

// Records each write (size and first byte) with its thread, and fails the write numbered `failing` (from
// 0) after a short wait, so that the caller runs ahead of it.
class RecordingStream : public OutputStream {
public:
    std::vector<std::pair<std::size_t, uint8_t>> writes;
    // The default is a number that no write reaches, so a stream left as it is never fails.
    std::size_t failing = std::numeric_limits<std::size_t>::max();
    // Set on the writing thread and read by the test once the writer is gone.
    std::thread::id thread;

    bool write(const uint8_t* data, std::size_t count, ErrorHandler& error) override {
        thread = std::this_thread::get_id();
        // Successful writes are the ones recorded, so the size of the list is the number of the
        // current write.
        if (writes.size() == failing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // position is not advanced in this class, so the message carries the offset where the
            // failing write would have begun.
            error.set_error_at_byte("recording", position, "disk full");
            return false;
        }
        writes.emplace_back(count, data[0]);
        return true;
    }
    bool flush(ErrorHandler&) override { return true; }
};

}  // namespace

// The stream sees the caller's writes in order and with their sizes, on another thread; a failure comes
// back from a later call with the stream's own message and byte, and nothing after it is written.
TEST(LayoutStreams, BackgroundWriterKeepsWritesAndFailures) {
    const std::size_t sizes[] = {100, 4000, 7, 65536, 1, 300, 2048, 9};
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max(), queued = 2;
    // The byte totals are sums of the sizes before the failing write: 100 + 4000 + 7 = 4107 for
    // number 3, 71992 for number 7, and 72001 for all eight.
    const struct {
        std::size_t failing;
        uint64_t written;
        std::string message;
    } cases[] = {
        {none, 72001, ""},
        {0, 0, "recording at byte 0: disk full"},
        {3, 4107, "recording at byte 4107: disk full"},
        {7, 71992, "recording at byte 71992: disk full"},
    };
    for (const auto& c : cases) {
        RecordingStream stream;
        stream.failing = c.failing;
        ErrorHandler error;
        std::size_t accepted = 0;
        bool finished;
        {
            // The writer lives in its own block, so it is destroyed before the recorded writes are
            // read below.
            BackgroundWriter writer(stream, queued);
            std::vector<uint8_t> block(65536);
            for (std::size_t k = 0; k < std::size(sizes); k++) {
                // The first byte carries the number of the write plus one, which lets the stream's
                // record show order as well as size. It is set anew each time because write hands
                // back another block.
                block[0] = uint8_t(k + 1);
                if (!writer.write(block, sizes[k], error, "block")) break;
                accepted++;
                // The block handed back is empty room of the same size.
                EXPECT_EQ(block.size(), 65536u);
            }
            // Finishing waits for what is still queued; a failure that no later write call
            // returned comes out here, as it does when the last write fails.
            finished = writer.finish(error);
        }
        EXPECT_EQ(finished, c.failing == none);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(stream.position, c.written);
        const std::size_t written = std::min(c.failing, std::size(sizes));
        ASSERT_EQ(stream.writes.size(), written);
        for (std::size_t k = 0; k < written; k++) {
            EXPECT_EQ(stream.writes[k].first, sizes[k]);
            EXPECT_EQ(stream.writes[k].second, k + 1);
        }
        // The caller runs ahead of a failure by at most the queue's length.
        if (c.failing != none) {
            // The failing write itself is accepted, since its failure is known only afterwards.
            // With failing = 0 and a queue of 2, one or two writes are accepted.
            EXPECT_GE(accepted, c.failing + 1);
            EXPECT_LE(accepted, c.failing + queued);
        }
        EXPECT_NE(stream.thread, std::this_thread::get_id());
    }
}

TEST(ExactRational, MakeRational) {
    // The result is in lowest terms with the sign on the numerator: 6/-4 becomes -3/2, -10/-4
    // becomes 5/2, and zero is stored as 0/1 whatever the divisor.
    const struct {
        int64_t n, d, rn, rd;
    } cases[] = {{6, -4, -3, 2}, {0, -5, 0, 1}, {-10, -4, 5, 2}, {7, 1, 7, 1}, {-9, 3, -3, 1}};
    for (const auto& c : cases) {
        ExactRational r;
        ErrorHandler error;
        ASSERT_TRUE(make_rational(c.n, c.d, r, error, "x"));
        EXPECT_EQ(r.numerator, c.rn);
        EXPECT_EQ(r.denominator, c.rd);
    }
    ExactRational r;
    ErrorHandler error;
    EXPECT_FALSE(make_rational(1, 0, r, error, "GDSII unit scale"));
    EXPECT_EQ(error.message, "GDSII unit scale at byte 0: zero denominator");
}

TEST(ExactRational, ScaleToInt64) {
    const int64_t big = int64_t(1) << 62;
    // Halves round away from zero: 3/2 gives 2 and -3/2 gives -2, while 10/3 gives 3. 2^62 times 2
    // is one above the largest int64_t and is refused, but its negative is exactly the smallest
    // one and passes.
    const struct {
        int64_t value, n, d;
        bool ok;
        int64_t result;
    } cases[] = {
        {3, 1, 2, true, 2},    {-3, 1, 2, true, -2},  {5, 2, 3, true, 3},
        {7, 1, 2, true, 4},    {-7, 1, 2, true, -4},  {1, 1, 3, true, 0},
        {big, 2, 1, false, 0}, {-big, 2, 1, true, std::numeric_limits<int64_t>::min()},
        {std::numeric_limits<int64_t>::max(), 1, 1, true, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        ExactRational scale;
        ErrorHandler error;
        ASSERT_TRUE(make_rational(c.n, c.d, scale, error, "s"));
        // An arbitrary starting value shows that a refused scaling leaves the output untouched.
        int64_t result = 12345;
        EXPECT_EQ(scale_to_int64(c.value, scale, result, error, "GDSII x"), c.ok) << c.value;
        EXPECT_EQ(result, c.ok ? c.result : 12345);
        if (!c.ok) {
            EXPECT_EQ(error.message, "GDSII x at byte 0: scaled value is outside the output range");
        }
    }
    // Filled in directly, because make_rational refuses a zero denominator; the scaling has to
    // check for it as well.
    ExactRational zero{1, 0};
    ErrorHandler error;
    int64_t result;
    EXPECT_FALSE(scale_to_int64(1, zero, result, error, "w"));
    EXPECT_EQ(error.message, "w at byte 0: zero denominator");
}

TEST(ExactRational, Doubles) {
    // The comparison is for equality, not nearness, so the rational must hold the double's exact
    // binary value, for very large and very small magnitudes too.
    for (double value : {1.0, -0.1, 1e-30, 3.0e300, 0.001, 123456.789}) {
        const ExactRational r = double_to_rational(value);
        EXPECT_EQ(rational_to_double(r), value);
    }
    EXPECT_EQ(double_to_rational(0.5), (ExactRational{1, 2}));
    EXPECT_EQ(double_to_rational(-6.0), (ExactRational{-6, 1}));
}
