#include "visa/io/file_transfer.h"

#include <cstdio>
#include <memory>
#include <new>

namespace visa::io {

namespace {

// Each piece of a transfer: large enough that a transport's own framing
// (an RPC call, a HiSLIP message) is not paid per few bytes, small enough
// not to hold a large message in memory.
constexpr size_t kFilePiece = 1u << 20;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::unique_ptr<uint8_t[]> piece_buffer(size_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

}  // namespace

ViStatus read_to_file(MessageIo& io, const char* path, uint32_t count, bool append,
                      const IoSettings& settings, uint32_t& transferred) {
  transferred = 0;
  if (path == nullptr) return VI_ERROR_FILE_ACCESS;
  File file(std::fopen(path, append ? "ab" : "wb"));
  if (!file) return VI_ERROR_FILE_ACCESS;
  const size_t piece = count < kFilePiece ? count : kFilePiece;
  std::unique_ptr<uint8_t[]> buffer = piece_buffer(piece == 0 ? 1 : piece);
  if (!buffer) return VI_ERROR_ALLOC;

  const Deadline deadline = io.deadline_for(settings);
  ViStatus status = VI_SUCCESS_MAX_CNT;
  while (status == VI_SUCCESS_MAX_CNT && transferred < count) {
    const size_t want = count - transferred < piece ? count - transferred : piece;
    size_t got = 0;
    status = io.receive(buffer.get(), want, settings, deadline, got);
    if (got > 0 && std::fwrite(buffer.get(), 1, got, file.get()) != got) return VI_ERROR_FILE_IO;
    transferred += static_cast<uint32_t>(got);
  }
  if (std::fflush(file.get()) != 0) return VI_ERROR_FILE_IO;
  return status;
}

ViStatus write_from_file(MessageIo& io, const char* path, uint32_t count,
                         const IoSettings& settings, uint32_t& transferred) {
  transferred = 0;
  if (path == nullptr) return VI_ERROR_FILE_ACCESS;
  File file(std::fopen(path, "rb"));
  if (!file) return VI_ERROR_FILE_ACCESS;
  const size_t piece = count < kFilePiece ? count : kFilePiece;
  std::unique_ptr<uint8_t[]> buffer = piece_buffer(piece == 0 ? 1 : piece);
  if (!buffer) return VI_ERROR_ALLOC;

  const Deadline deadline = io.deadline_for(settings);
  bool last = false;
  do {
    const size_t want = count - transferred < piece ? count - transferred : piece;
    const size_t got = std::fread(buffer.get(), 1, want, file.get());
    if (got < want && std::ferror(file.get())) return VI_ERROR_FILE_IO;
    last = got < want || transferred + got == count;
    if (!last) {
      // The piece ends the file exactly: END belongs on it, not on an
      // empty message after it.
      const int next = std::fgetc(file.get());
      if (next == EOF) {
        if (std::ferror(file.get())) return VI_ERROR_FILE_IO;
        last = true;
      } else {
        std::ungetc(next, file.get());
      }
    }
    size_t sent = 0;
    const ViStatus status =
        io.send(buffer.get(), got, last && settings.send_end, settings, deadline, sent);
    transferred += static_cast<uint32_t>(sent);
    if (status < VI_SUCCESS) return status;
  } while (!last);
  return VI_SUCCESS;
}

}  // namespace visa::io
