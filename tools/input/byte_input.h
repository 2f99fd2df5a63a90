// A minimal reader of bytes, so that the frame readers work the same on a
// file, a pipe (standard input, a child process) and a buffer in memory (the
// fuzz targets and the unit tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace upflow::tools {

// Asked when a signal interrupts a blocking open or read (a FIFO that no one
// writes, a quiet pipe); true ends the wait with ToolError(kExitInterrupted)
// instead of waiting again. The tools set it to their signal flag.
void SetReadInterruptCheck(bool (*check)());
// Throws ToolError(kExitInterrupted) when the check says so.
void ThrowIfReadInterrupted();

// Whether `path` names a regular file ("-", standard input, never does).
bool IsRegularFile(const std::string& path);

class ByteInput {
public:
    virtual ~ByteInput() = default;
    // Reads up to out.size() bytes; returns fewer only at the end of the input.
    // Throws ToolError on a read error.
    virtual size_t Read(std::span<uint8_t> out) = 0;
    // What to call the input in messages ("clip.y4m", "standard input").
    virtual const std::string& Name() const = 0;
};

// Reads a file descriptor; closes it at the end when it owns it.
class FdInput final : public ByteInput {
public:
    FdInput(int fd, std::string name, bool owned = true);
    ~FdInput() override;
    FdInput(const FdInput&) = delete;
    FdInput& operator=(const FdInput&) = delete;

    // Opens `path` for reading; throws ToolError naming the path and the reason.
    static FdInput OpenFile(const std::string& path);
    FdInput(FdInput&& other) noexcept;

    size_t Read(std::span<uint8_t> out) override;
    const std::string& Name() const override { return name_; }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string name_;
    bool owned_;
};

class MemoryInput final : public ByteInput {
public:
    MemoryInput(std::span<const uint8_t> bytes, std::string name)
        : bytes_(bytes), name_(std::move(name)) {}
    size_t Read(std::span<uint8_t> out) override;
    const std::string& Name() const override { return name_; }

private:
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    std::string name_;
};

}  // namespace upflow::tools
