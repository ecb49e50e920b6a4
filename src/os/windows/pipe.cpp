#include "os/windows/pipe.h"

#include <winternl.h>

namespace os {

namespace {

// NamedPipeState of FILE_PIPE_LOCAL_INFORMATION (ntifs.h).
constexpr ULONG PipeDisconnected = 1;
constexpr ULONG PipeClosing = 4;

}  // namespace

PipeReader pipeReader(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_PIPE)
    return PipeReader::Unknown;
  // The write end of an anonymous pipe has FILE_READ_ATTRIBUTES, which this query needs, but not the
  // read access PeekNamedPipe needs.
  IO_STATUS_BLOCK io{};
  FILE_PIPE_LOCAL_INFORMATION info{};
  NTSTATUS rc = NtQueryInformationFile(h, &io, &info, sizeof info, FilePipeLocalInformation);
  if (rc < 0) return PipeReader::Unknown;
  if (info.NamedPipeState == PipeClosing || info.NamedPipeState == PipeDisconnected) return PipeReader::Gone;
  return PipeReader::There;
}

bool isBrokenPipe(DWORD code) {
  return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace os
