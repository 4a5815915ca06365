/*
 * Carries a page's call to a native function and the answer back as script text. BindingScript
 * defines the page function that posts a numbered message, ParseRpcMessage decodes it, Invoke
 * checks the argument count and runs the function, and SettleScript writes the script that settles
 * the promise. No state is kept here: pending promises live in the page's window._rpc, and the id
 * alone ties an answer to its call.
 */
#include "desktop/bindings.h"

#include <fmt/format.h>

namespace qmt::desktop {

using nlohmann::json;

namespace {

std::string_view TypeName(const json& value) { return value.type_name(); }

}  // namespace

Result<RpcCall> ParseRpcMessage(std::string_view text) {
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  if (!value.is_object()) return Fail(fmt::format("cannot decode {} into an RPC message", TypeName(value)));
  RpcCall call;
  if (auto id = value.find("id"); id != value.end() && !id->is_null()) {
    // The type is checked first because get would convert a fraction silently: 1.5 would become id
    // 1.
    if (!id->is_number_integer()) return Fail(fmt::format("cannot decode {} into the call's id", TypeName(*id)));
    call.id = id->get<int64_t>();
  }
  if (auto method = value.find("method"); method != value.end() && !method->is_null()) {
    if (!method->is_string()) return Fail(fmt::format("cannot decode {} into the call's method", TypeName(*method)));
    call.method = method->get<std::string>();
  }
  if (auto params = value.find("params"); params != value.end() && !params->is_null()) {
    if (!params->is_array()) return Fail(fmt::format("cannot decode {} into the call's params", TypeName(*params)));
    call.params = *params;
  }
  return call;
}

std::string BindingScript(std::string_view name) {
  // Doubled braces are fmt's escape for a literal one; the single {} takes the name as a JSON
  // string, quotes included. All bindings in a page share window._rpc, so their sequence numbers
  // do not collide.
  return fmt::format(
      "(function() {{ var name = {};"
      " var RPC = window._rpc = (window._rpc || {{nextSeq: 1}});"
      " window[name] = function() {{"
      " var seq = RPC.nextSeq++;"
      " var promise = new Promise(function(resolve, reject) {{ RPC[seq] = {{resolve: resolve, reject: reject}}; }});"
      " window.external.invoke(JSON.stringify({{id: seq, method: name,"
      " params: Array.prototype.slice.call(arguments)}}));"
      " return promise; }}; }})()",
      json(std::string(name)).dump());
}

Result<json> Invoke(const BoundFunction* fn, const json& params) {
  // This is a success holding JSON null, not an error.
  if (!fn) return nullptr;
  const size_t count = params.size();
  // With one fixed parameter, a variadic function takes one or more arguments, while a plain one
  // takes exactly one. The check must come before the call, since DecodeArguments indexes `params`
  // without looking at its length.
  if (fn->variadic ? count < fn->fixedArgs : count != fn->fixedArgs) return Fail(std::string(kArgumentsMismatch));
  return fn->call(params);
}

std::string SettleScript(int64_t id, const Result<json>& outcome) {
  std::string settle = "resolve";
  std::string argument;
  try {
    if (outcome) {
      argument = outcome->dump();
    } else {
      settle = "reject";
      argument = json(outcome.error().message()).dump();
    }
  } catch (const json::exception& e) {
    settle = "reject";
    // The replace handler turns invalid UTF-8 into U+FFFD, so this dump cannot fail the way the
    // first one did.
    argument = json(std::string(e.what())).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // Id 3 with the value 5 gives "window._rpc[3].resolve(5); window._rpc[3] = undefined"; the
  // second statement lets the page drop the settled pair.
  return fmt::format("window._rpc[{0}].{1}({2}); window._rpc[{0}] = undefined", id, settle, argument);
}

}  // namespace qmt::desktop
