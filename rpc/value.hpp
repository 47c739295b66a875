#pragma once
// Public. Value: a type-erased reference to a call argument or reply, with the encode and decode
// functions of its type.

#include <cstdint>

#include "platform/error.hpp"
#include "platform/record.hpp"
#include "rpc/wire.hpp"

namespace rpc {

// What a Value knows of its type. One per C++ type, made at compile time.
struct ValueOps {
  const platform::TypeInfo& (*type)();
  wire::Encoder::PutFn put;
  platform::Error (*decode)(wire::Decoder&, wire::Cursor&, uint32_t node, void* out);
};

template <class T>
inline constexpr ValueOps kValueOps = {&platform::TypeOf<T>,
                                       [](wire::Sink& s, const void* p) { wire::detail::PutValue(s, *static_cast<const T*>(p)); },
                                       &wire::Decoder::Top<T>};

// A reference to a value of any type that the serialisation carries (built-in kinds, lists, maps,
// records declared with RECORD), or none. A value type, two pointers wide; it does not own the
// referenced object, which must outlive every use of the Value (for a call: until it completes).
//
//   rpc::Value(&reply)    reads and writes `reply`
//   rpc::Value(&args)     with `const T* args`: may be encoded, refuses to be decoded into
//   rpc::Value()          none: encoding fails, decoding discards the value
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: none converts implicitly, like a null pointer
  template <class T>
  Value(T* p) : ptr_(p), ops_(p ? &kValueOps<std::remove_cv_t<T>> : nullptr), readOnly_(std::is_const_v<T>) {  // NOLINT
    static_assert(wire::detail::Encodable<std::remove_cv_t<T>>(),
                  "rpc::Value: the type is not carried by the serialisation (use built-in kinds, "
                  "std::vector, std::map and records declared with RECORD)");
  }

  bool IsNone() const { return ops_ == nullptr; }
  bool IsReadOnly() const { return readOnly_; }
  // The referenced object's type; nullptr for none.
  const platform::TypeInfo* Type() const { return ops_ ? &ops_->type() : nullptr; }
  const void* Ptr() const { return ptr_; }
  void* MutablePtr() const { return readOnly_ ? nullptr : const_cast<void*>(ptr_); }
  const ValueOps* Ops() const { return ops_; }

 private:
  const void* ptr_ = nullptr;
  const ValueOps* ops_ = nullptr;
  bool readOnly_ = false;
};

template <class T>
platform::Error wire::Decoder::Decode(T* out) {
  return Decode(Value(out));
}

}  // namespace rpc
