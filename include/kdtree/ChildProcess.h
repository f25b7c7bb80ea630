#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kdtree {

// A child process that died by a signal.
class ChildCrash : public std::runtime_error {
public:
    explicit ChildCrash(int signalNumber);
    int signalNumber;
};

// Processor time a child may use: far more than TetGen needs for the hull of millions of
// points, and a bound for a regular file that is absurd enough to keep it spinning. A child
// past it dies by SIGXCPU.
inline constexpr int childCpuSeconds = 30 * 60;

// Runs `work` in a forked child process and returns the bytes it appended to its buffer.
// For code that may abort or corrupt memory on bad input (TetGen's library): the parent
// only ever sees bytes. An int thrown in the child is rethrown as that int, any other
// exception as std::runtime_error with its text; a child killed by a signal raises
// ChildCrash. The child never returns into the parent's code: it ends with _exit. The child
// dies with its parent, and the wait for it can be cancelled: run in a task group that is
// cancelled (an interrupted call), the child is killed and reaped, and Cancelled is thrown.
std::vector<char> runInChildProcess(const std::function<void(std::vector<char>&)>& work);

// Appends plain values to, and reads them back from, a child's bytes.
template <typename T>
void appendBytes(std::vector<char>& out, const T* values, std::size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(values);
    out.insert(out.end(), bytes, bytes + sizeof(T) * count);
}

class ByteReader {
public:
    explicit ByteReader(const std::vector<char>& answer) : bytes(answer) {}
    template <typename T>
    void read(T* values, std::size_t count) {
        const std::size_t size = sizeof(T) * count;
        if (size > bytes.size() - position) throw std::runtime_error("a child process's answer was cut short");
        std::memcpy(values, bytes.data() + position, size);
        position += size;
    }
    template <typename T>
    T read() {
        T value{};
        read(&value, 1);
        return value;
    }

private:
    const std::vector<char>& bytes;
    std::size_t position = 0;
};

}  // namespace kdtree
