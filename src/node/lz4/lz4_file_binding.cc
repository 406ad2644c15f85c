// lz4ReadAndCompress and lz4DecompressAndWrite: promise tasks over the plain file work.
#include <string>

#include "lz4/lz4.h"
#include "node/exports.h"
#include "node/js.h"
#include "node/task.h"

namespace tarvik {

namespace {

class ReadAndCompressTask final : public PromiseTask {
 public:
  ReadAndCompressTask(napi_env env, std::string path) : PromiseTask(env), path_(std::move(path)) {}

  Step Execute() override {
    error = lz4::readAndCompress(path_, result_);
    return Step::Done;
  }

  void OnOK() override {
    Napi::Env e = Env();
    Napi::Object object = Napi::Object::New(e);
    napi_value data = nullptr;
    double size = 0;
    if (result_.block && result_.compressedSize > 0) {
      // The Buffer's finalizer frees the block from now on.
      const size_t length = result_.block.size();
      data = js::adopt<&lz4::freeOutput>(e, result_.block.release(), length);
      size = static_cast<double>(result_.fileSize);
    } else {
      data = Napi::Buffer<uint8_t>::New(e, 0);
    }
    if (data == nullptr) return;  // the Node-API error is pending
    object.Set("data", Napi::Value(e, data));
    object.Set("uncompressedSize", Napi::Number::New(e, size));
    Resolve(object);
  }

 private:
  std::string path_;  // owned copy, read on the pool thread
  lz4::CompressedFile result_;
};

class DecompressAndWriteTask final : public PromiseTask {
 public:
  DecompressAndWriteTask(napi_env env, InputRef input, uint32_t size, std::string path)
      : PromiseTask(env), path_(std::move(path)), size_(size), input_(std::move(input)) {}

  Step Execute() override {
    error = lz4::decompressAndWrite(input_.data(), input_.length(), size_, path_);
    return Step::Done;
  }

  void OnOK() override { Resolve(Napi::Boolean::New(Env(), true)); }

 private:
  std::string path_;
  uint32_t size_;
  InputRef input_;  // pins the block; pool threads read input_.data() in place
};

}  // namespace

Napi::Value lz4ReadAndCompress(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  std::string path = js::utf8(env, info[0]);
  // A non-string path has thrown; Queue then drops the task unstarted.
  return Napi::Value(
      env, PromiseTask::Queue(std::make_unique<ReadAndCompressTask>(env, std::move(path))));
}

Napi::Value lz4DecompressAndWrite(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  js::Bytes input;
  if (!js::viewTypedArray(env, info[0], &input)) return Napi::Value();
  uint32_t size = js::u32(info, 1);
  if (size > lz4::kMaxDecompressedSize) {
    return Napi::Value(env, js::throwRange(env, "lz4DecompressAndWrite: size exceeds 512 MiB"));
  }
  std::string path = js::utf8(env, info[2]);
  if (js::exceptionPending(env)) return Napi::Value();
  InputRef block(env, info[0]);
  if (InputRef::anyFailed(env, {&block})) return Napi::Value();
  return Napi::Value(env, PromiseTask::Queue(std::make_unique<DecompressAndWriteTask>(
                              env, std::move(block), size, std::move(path))));
}

}  // namespace tarvik
