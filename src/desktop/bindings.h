#pragma once
// Promise-based calls from page scripts to native functions.
//
// The page side: `window[name](...args)` takes the next sequence number from
// `window._rpc` (created as {nextSeq: 1} when missing), keeps the promise's resolve and
// reject under that number and posts {"id": number, "method": name, "params": [args]}
// as JSON text through window.external.invoke. The native side decodes the message,
// checks and decodes the arguments, calls the function and answers with a script that
// settles the promise: window._rpc[id].resolve(value) or .reject("error text").
//
// Native functions are bound by their C++ signature: each parameter is decoded from its
// JSON argument, a last parameter of type Variadic<T> takes every remaining argument,
// and the result may be nothing, a JSON-convertible value, a Status or a Result<T>. A
// signature that does not fit is refused when the program is compiled.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qmt::desktop {

inline constexpr std::string_view kArgumentsMismatch = "function arguments mismatch";

// The trailing arguments of a variadic native function, each decoded as T.
template <class T>
struct Variadic {
  std::vector<T> values;
};

// A native function after its signature has been checked: it takes the call's
// arguments (a JSON array whose length Invoke has checked) and gives the value that
// resolves the promise or the error that rejects it.
struct BoundFunction {
  size_t fixedArgs = 0;
  bool variadic = false;
  std::function<Result<nlohmann::json>(const nlohmann::json& params)> call;
};

// One page-to-native call message.
struct RpcCall {
  int64_t id = 0;
  std::string method;
  nlohmann::json params = nlohmann::json::array();
};

// Decodes a posted message. Missing keys keep their zero values (an absent "params" is
// no arguments); text that is not such an object is an error with the decoder's text.
Result<RpcCall> ParseRpcMessage(std::string_view text);

// The document script that defines window[name] as the calling function above.
std::string BindingScript(std::string_view name);

// Calls `fn` with `params`: an unknown function (null) resolves with null; a wrong
// number of arguments (fewer than the fixed parameters of a variadic function, or not
// exactly their number otherwise) rejects with "function arguments mismatch".
Result<nlohmann::json> Invoke(const BoundFunction* fn, const nlohmann::json& params);

// The script that settles promise `id` with `outcome`. A value that cannot be encoded
// as JSON (text that is not UTF-8) rejects with the encoder's error instead.
std::string SettleScript(int64_t id, const Result<nlohmann::json>& outcome);

// ---- Binding by signature ----

namespace detail {

template <class T>
struct VariadicElement {
  static constexpr bool kIs = false;
};
template <class T>
struct VariadicElement<Variadic<T>> {
  static constexpr bool kIs = true;
  using Type = T;
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R, class... A>
struct Signature {
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class F>
struct SignatureOf;
template <class R, class... A>
struct SignatureOf<R (*)(A...)> : Signature<R, A...> {};
template <class C, class R, class... A>
struct SignatureOf<R (C::*)(A...)> : Signature<R, A...> {};
template <class C, class R, class... A>
struct SignatureOf<R (C::*)(A...) const> : Signature<R, A...> {};
template <class F>
  requires requires { &F::operator(); }
struct SignatureOf<F> : SignatureOf<decltype(&F::operator())> {};

template <class F>
concept Function = std::is_function_v<std::remove_pointer_t<F>> || requires { &F::operator(); };

template <class R>
concept BindableReturn = std::is_void_v<R> || std::is_same_v<R, Status> || IsResult<R>::value ||
                         std::is_constructible_v<nlohmann::json, R>;

template <class T>
T DecodeArgument(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else {
    return value.get<T>();
  }
}

template <class Args, size_t... I>
Args DecodeArguments(const nlohmann::json& params, std::index_sequence<I...>) {
  using Last = std::tuple_element_t<sizeof...(I) - 1, Args>;
  auto one = [&]<size_t N>() -> std::tuple_element_t<N, Args> {
    using T = std::tuple_element_t<N, Args>;
    if constexpr (N == sizeof...(I) - 1 && VariadicElement<Last>::kIs) {
      T rest;
      for (size_t k = N; k < params.size(); ++k)
        rest.values.push_back(DecodeArgument<typename VariadicElement<T>::Type>(params[k]));
      return rest;
    } else {
      return DecodeArgument<T>(params[N]);
    }
  };
  return Args{one.template operator()<I>()...};
}

template <class R, class Call>
Result<nlohmann::json> Answer(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    return nullptr;
  } else if constexpr (std::is_same_v<R, Status>) {
    Status s = call();
    if (!s) return Fail(s.error());
    return nullptr;
  } else if constexpr (IsResult<R>::value) {
    R r = call();
    if (!r) return Fail(r.error());
    return nlohmann::json(std::move(*r));
  } else {
    return nlohmann::json(call());
  }
}

}  // namespace detail

template <class F>
BoundFunction MakeBoundFunction(F f) {
  static_assert(detail::Function<F>, "only functions can be bound");
  using Sig = detail::SignatureOf<F>;
  using Args = typename Sig::Args;
  using R = typename Sig::Return;
  static_assert(detail::BindableReturn<R>, "function may only return a value or a value+error");
  constexpr size_t kCount = std::tuple_size_v<Args>;
  BoundFunction bound;
  if constexpr (kCount > 0) {
    bound.variadic = detail::VariadicElement<std::tuple_element_t<kCount - 1, Args>>::kIs;
  }
  bound.fixedArgs = bound.variadic ? kCount - 1 : kCount;
  bound.call = [f = std::move(f)](const nlohmann::json& params) mutable -> Result<nlohmann::json> {
    // Decoding and the function itself may throw; the error rejects the promise.
    try {
      if constexpr (kCount == 0) {
        return detail::Answer<R>([&] { return f(); });
      } else {
        Args args = detail::DecodeArguments<Args>(params, std::make_index_sequence<kCount>());
        return detail::Answer<R>([&] { return std::apply(f, std::move(args)); });
      }
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  };
  return bound;
}

}  // namespace qmt::desktop
