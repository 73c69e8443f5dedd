/*
 * Turns a call by name into a call on App: the name is looked up in kTable, whose entries are
 * invoke instantiations for one App method each. invoke decodes the JSON array into a tuple of the
 * method's parameter types, checking kind and count, calls the method, and appends its result as
 * compact JSON to the caller's string. callInto waits for App startup, then turns every exception
 * into the operation's error; call wraps it to return the text itself.
 */
#include "bindings.h"

#include <array>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "error_advice.h"
#include "tpack/json.h"

namespace studio {
namespace {

namespace json = tpack::json;

// Reads an App member-function pointer's return type and its parameters as a tuple of decayed
// types, so arguments are decoded into values the tuple owns; the const form reuses the other.
template <class Method>
struct MethodTraits;
template <class R, class... A>
struct MethodTraits<R (App::*)(A...)> {
  using Return = R;
  using Arguments = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct MethodTraits<R (App::*)(A...) const> : MethodTraits<R (App::*)(A...)> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tpack::Result<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// How many of the arguments must be given: all up to the last that is not a
// std::optional. Those after it may be left out, as the page's older calls do.
template <class Tuple>
constexpr std::size_t requiredArguments() {
  std::size_t required = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((IsOptional<std::tuple_element_t<I, Tuple>>::value ? void() : void(required = I + 1)), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  return required;
}

// An argument that may be left out is read as what it holds.
template <class T>
struct Given {
  using type = T;
};
template <class T>
struct Given<std::optional<T>> {
  using type = T;
};

template <class T>
constexpr bool isText() {
  return std::is_same_v<typename Given<T>::type, std::string>;
}

template <class T>
std::string_view expectedKind() {
  return isText<T>() ? "texto" : "un objeto";
}

template <class T>
bool kindFits(json::Kind kind) {
  if (kind == json::Kind::kNull) return true;  // null leaves an argument empty
  // Text parameters want a JSON string and every other type, optional or not, a JSON object.
  return kind == (isText<T>() ? json::Kind::kString : json::Kind::kObject);
}

// Decodes `element` into the index-th member of `arguments`.
template <class Tuple, std::size_t... I>
tpack::Status decodeArgument(std::string_view operation, json::Value& element, Tuple& arguments, std::size_t index,
                             std::index_sequence<I...>) {
  tpack::Status status;
  const auto decodeOne = [&](auto& argument) -> tpack::Status {
    using T = std::decay_t<decltype(argument)>;
    const auto label = std::string(operation) + ": argumento " + std::to_string(index + 1);
    if (!kindFits<T>(element.kind())) {
      return tpack::Fail(label + " debe ser " + std::string(expectedKind<T>()));
    }
    if (auto read = json::Decode(element, argument); !read) {
      return tpack::Fail(tpack::Error::Wrap(label, read.error()));
    }
    return {};
  };
  (void)decodeOne;  // unused by operations without arguments
  (void)((index == I && (status = decodeOne(std::get<I>(arguments)), true)) || ...);
  return status;
}

template <class Tuple>
tpack::Status decodeArguments(std::string_view operation, std::string_view text, Tuple& arguments) {
  constexpr std::size_t expected = std::tuple_size_v<Tuple>;
  std::size_t received = 0;
  // An empty argument text reads as an empty list, so an operation without arguments may be called
  // with nothing.
  auto parsed = json::Parse(text.empty() ? "[]" : text, [&](json::Value& root) -> tpack::Status {
    if (root.kind() != json::Kind::kArray) {
      return tpack::Fail(std::string(operation) + ": los argumentos deben llegar en una lista JSON");
    }
    return root.forEachElement([&](json::Value& element) -> tpack::Status {
      const auto index = received++;
      if (index >= expected) return {};  // counted; refused below
      return decodeArgument(operation, element, arguments, index, std::make_index_sequence<expected>{});
    });
  });
  if (!parsed) {
    // A failure already prefixed with the operation came from the checks above and passes
    // unchanged; anything else, such as a syntax error, is wrapped as the operation's arguments.
    if (parsed.error().text().starts_with(std::string(operation) + ":")) return parsed;
    return tpack::Fail(tpack::Error::Wrap(std::string(operation) + ": argumentos", parsed.error()));
  }
  constexpr std::size_t required = requiredArguments<Tuple>();
  if (received < required || received > expected) {
    const auto wanted =
        required == expected ? std::to_string(expected) : std::to_string(required) + " o " + std::to_string(expected);
    return tpack::Fail(std::string(operation) + ": se esperaban " + wanted +
                       (expected == 1 ? " argumento" : " argumentos") + " y llegaron " + std::to_string(received));
  }
  return {};
}

template <class T>
tpack::Result<bool> encodeResult(const T& value, std::string& out) {
  if (auto written = json::MarshalAppend(out, value, json::Style::kCompact); !written) {
    return tpack::Fail(written.error());
  }
  return true;
}

// Calls `Method` with the decoded arguments and writes what it returns at the end of `out`.
template <auto Method>
tpack::Result<bool> invoke(App& app, std::string_view operation, std::string_view text, std::string& out, bool advise) {
  using Traits = MethodTraits<decltype(Method)>;
  // Default-constructed, so an omitted trailing optional stays empty.
  typename Traits::Arguments arguments;
  if (auto decoded = decodeArguments(operation, text, arguments); !decoded) return tpack::Fail(decoded.error());

  using Return = typename Traits::Return;
  if constexpr (std::is_void_v<Return>) {
    std::apply([&](auto&&... args) { (app.*Method)(std::move(args)...); }, std::move(arguments));
    // False tells the caller that nothing was written and the operation has no result.
    return false;
  } else {
    Return result = std::apply([&](auto&&... args) { return (app.*Method)(std::move(args)...); }, std::move(arguments));
    if constexpr (IsResult<Return>::value) {
      // Only the operation's own failure is the author's to act on; the
      // binding's messages above are the page's and stay as they are.
      if (!result) return tpack::Fail(advise ? adviseAuthor(std::move(result.error())) : std::move(result.error()));
      // A Result is unwrapped and only its value is encoded; a plain return is encoded as it is.
      return encodeResult(*result, out);
    } else {
      return encodeResult(result, out);
    }
  }
}

struct Binding {
  std::string_view name;
  tpack::Result<bool> (*call)(App&, std::string_view operation, std::string_view arguments, std::string& out,
                              bool advise);
};

// Each parameter of a method bound here arrives as a JSON string when it is std::string and as a
// JSON object otherwise, as kindFits requires.
constexpr std::array kTable = {
    Binding{"WorkDir", &invoke<&App::WorkDir>},
    Binding{"WindowMinimise", &invoke<&App::WindowMinimise>},
    Binding{"WindowToggleMaximise", &invoke<&App::WindowToggleMaximise>},
    Binding{"Quit", &invoke<&App::Quit>},
    Binding{"Version", &invoke<&App::Version>},
    Binding{"NewProject", &invoke<&App::NewProject>},
    Binding{"LoadProject", &invoke<&App::LoadProject>},
    Binding{"SaveProject", &invoke<&App::SaveProject>},
    Binding{"ListProjects", &invoke<&App::ListProjects>},
    Binding{"ImportTPack", &invoke<&App::ImportTPack>},
    Binding{"ImportTPackAs", &invoke<&App::ImportTPackAs>},
    Binding{"SetIconFromDialog", &invoke<&App::SetIconFromDialog>},
    Binding{"ExportTPack", &invoke<&App::ExportTPack>},
    Binding{"CancelOperation", &invoke<&App::CancelOperation>},
    Binding{"BuildUpdaterJSON", &invoke<&App::BuildUpdaterJSON>},
    Binding{"DefaultUpdaterURL", &invoke<&App::DefaultUpdaterURL>},
    Binding{"LastMCPAction", &invoke<&App::LastMCPAction>},
    Binding{"MCPConnectedHint", &invoke<&App::MCPConnectedHint>},
};

// The table's names in table order, gathered at compile time so names() can hand out a span
// without building anything.
constexpr auto kNames = [] {
  std::array<std::string_view, kTable.size()> names{};
  for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].name;
  return names;
}();

}  // namespace

CallResult Bindings::call(std::string_view operation, std::string_view arguments) const {
  std::string text;
  auto written = callInto(operation, arguments, text);
  if (!written) return tpack::Fail(written.error());
  // False from callInto means no result, returned as an empty optional rather than as empty text.
  if (!*written) return std::optional<std::string>();
  return std::optional(std::move(text));
}

tpack::Result<bool> Bindings::callInto(std::string_view operation, std::string_view arguments, std::string& out) const {
  const Binding* binding = nullptr;
  // A linear scan without a break: if a name appeared twice, the later entry would be the one
  // called.
  for (const auto& candidate : kTable) {
    if (candidate.name == operation) binding = &candidate;
  }
  // An unknown name fails at once, before waiting for startup.
  if (binding == nullptr) return tpack::Fail("operación desconocida: " + std::string(operation));

  app_.waitUntilStarted();
  // The boundary between the page and the studio: whatever escapes an
  // operation becomes its error, never a crash of the shell's call thread.
  try {
    return binding->call(app_, operation, arguments, out, adviseAuthor_);
  } catch (const std::exception& e) {
    return tpack::Fail(std::string(operation) + ": error interno: " + e.what());
  } catch (...) {
    return tpack::Fail(std::string(operation) + ": error interno");
  }
}

std::span<const std::string_view> Bindings::names() { return kNames; }

}  // namespace studio
