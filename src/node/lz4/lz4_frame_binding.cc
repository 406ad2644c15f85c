// lz4FrameCompressFile and lz4FrameDecompressFile: promise tasks over the frame streaming of
// lz4/frame.h. Each end is a path or a descriptor the caller keeps open. A rejection carries
// `code` (the system's error name, TARVIK_LZ4_NOT_A_FRAME, TARVIK_LZ4_DAMAGED_FRAME or
// TARVIK_FILE_CHANGED), and for a failed system call `errno` (negative, as Node's), `syscall`
// and `side` ('input' or 'output'); JavaScript adds the path.
#include <cerrno>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <uv.h>
#endif

#include "lz4/frame.h"
#include "node/exports.h"
#include "node/js.h"
#include "node/task.h"
#include "os/os.h"

namespace tarvik {

namespace {

using lz4::FrameFailure;

const char* codeOf(const FrameFailure& f) {
  switch (f.kind) {
    case FrameFailure::Kind::System: {
      const char* name = f.errnum != 0 ? os::errnoName(f.errnum) : nullptr;
      return name != nullptr ? name : "EIO";
    }
    case FrameFailure::Kind::NotAFrame:
      return "TARVIK_LZ4_NOT_A_FRAME";
    case FrameFailure::Kind::Damaged:
      return "TARVIK_LZ4_DAMAGED_FRAME";
    case FrameFailure::Kind::Changed:
      return "TARVIK_FILE_CHANGED";
    case FrameFailure::Kind::OutOfMemory:
      return "ENOMEM";
    case FrameFailure::Kind::None:
      break;
  }
  return "EIO";
}

class FrameTask final : public PromiseTask {
 public:
  FrameTask(napi_env env, const char* name, bool compress, lz4::FrameEnd input,
            lz4::FrameEnd output)
      : PromiseTask(env),
        name_(name),
        compress_(compress),
        input_(std::move(input)),
        output_(std::move(output)) {}

  Step Execute() override {
    bool ok = compress_ ? lz4::compressFrame(input_, output_, totals_, failure_, &addon->pool)
                        : lz4::decompressFrame(input_, output_, totals_, failure_);
    if (!ok) error = failure_.message != nullptr ? failure_.message : "failed";
    return Step::Done;
  }

  void OnOK() override {
    Napi::Env e = Env();
    Napi::Object result = Napi::Object::New(e);
    result.Set("uncompressedSize", Napi::Number::New(e, static_cast<double>(totals_.uncompressed)));
    result.Set("compressedSize", Napi::Number::New(e, static_cast<double>(totals_.compressed)));
    Resolve(result);
  }

  // The static text alone says too little here: the error is made again with the export's
  // name and the failure's fields.
  void OnError(const Napi::Error& plain) override {
    Napi::Env e = Env();
    std::string message = std::string(name_) + ": " + error;
    Napi::Error err = Napi::Error::New(e, message);
    if (err.IsEmpty() || js::exceptionPending(e)) return PromiseTask::OnError(plain);
    Napi::Object object = err.Value();
    object.Set("code", Napi::String::New(e, codeOf(failure_)));
    if (failure_.kind == FrameFailure::Kind::System && failure_.syscall != nullptr) {
      object.Set("errno", Napi::Number::New(e, os::uvErrno(failure_.errnum)));
      object.Set("syscall", Napi::String::New(e, failure_.syscall));
    }
    if (failure_.side != FrameFailure::Side::None) {
      object.Set("side", Napi::String::New(
                             e, failure_.side == FrameFailure::Side::Input ? "input" : "output"));
    }
    if (js::exceptionPending(e)) return PromiseTask::OnError(plain);
    PromiseTask::OnError(err);
  }

 private:
  const char* name_;
  bool compress_;
  lz4::FrameEnd input_;  // owned copies, read on the pool thread
  lz4::FrameEnd output_;
  lz4::FrameTotals totals_;
  FrameFailure failure_;
};

// A path (a string) or a descriptor (a whole number from 0). Throws and returns false otherwise.
bool readEnd(napi_env env, napi_value value, const char* name, const char* which,
             lz4::FrameEnd& end) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  if (type == napi_number) {
    double d = 0;
    napi_get_value_double(env, value, &d);
    if (!(d >= 0 && d <= 2147483647) || d != static_cast<double>(static_cast<int32_t>(d))) {
      std::string message =
          std::string(name) + ": " + which + " descriptor must be a whole number from 0";
      js::throwRange(env, message.c_str());
      return false;
    }
#if defined(_WIN32)
    // Node's descriptors are its C library's; the core takes the handle behind one.
    // One that is not open fails its first read or write with EBADF, as on POSIX: it stands
    // for a handle far above any Windows hands out (its table holds 2^24).
    intptr_t handle = reinterpret_cast<intptr_t>(uv_get_osfhandle(static_cast<int>(d)));
    end.fd =
        handle == -1 || handle == 0 || handle > 0x7FFFFFFF ? 0x7FFFFFFC : static_cast<int>(handle);
#else
    end.fd = static_cast<int>(d);
#endif
    return true;
  }
  if (type != napi_string) {
    std::string message = std::string(name) + ": " + which + " must be a path or a file descriptor";
    js::throwType(env, message.c_str());
    return false;
  }
  end.path = js::utf8(env, value);
  return !js::exceptionPending(env);
}

Napi::Value queueFrame(const Napi::CallbackInfo& info, const char* name, bool compress) {
  napi_env env = info.Env();
  lz4::FrameEnd input;
  lz4::FrameEnd output;
  if (!readEnd(env, info[0], name, "input", input)) return Napi::Value();
  if (!readEnd(env, info[1], name, "output", output)) return Napi::Value();
  return Napi::Value(env, PromiseTask::Queue(std::make_unique<FrameTask>(
                              env, name, compress, std::move(input), std::move(output))));
}

}  // namespace

Napi::Value lz4FrameCompressFile(const Napi::CallbackInfo& info) {
  return queueFrame(info, "lz4FrameCompressFile", true);
}

Napi::Value lz4FrameDecompressFile(const Napi::CallbackInfo& info) {
  return queueFrame(info, "lz4FrameDecompressFile", false);
}

}  // namespace tarvik
