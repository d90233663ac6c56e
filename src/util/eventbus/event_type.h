#pragma once
// Event types: the routing key and the name that log lines print for a type.
//
// Events are routed by their exact type, so `T`, `std::shared_ptr<T>` and `T*` are three
// different event types. Every class type used as an event is named once, beside its
// definition, in the namespace of the type:
//
//   namespace nyx::netmon {
//   struct ChangeDelta { ... };
//   NYX_EVENT_TYPE(ChangeDelta, "netmon.ChangeDelta");
//   }
//
// or with a static member `static constexpr std::string_view kTypeName = "netmon.ChangeDelta";`
// (which Sprintf's %T prints too). Pointer types are named "*" plus the pointee's name,
// std::vector<T> "[]" plus the element's name, and built-in types by their usual short names
// ("int", "string"). An unnamed class type does not compile.

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"

// Names `Type` for the event bus. Use it at namespace scope, in the namespace of `Type`.
#define NYX_EVENT_TYPE(Type, Name)                                                       \
  [[maybe_unused]] inline constexpr std::string_view NyxEventTypeName(                    \
      std::type_identity<Type>) {                                                         \
    return Name;                                                                          \
  }                                                                                       \
  static_assert(true)

namespace nyx::eventbus {

// One per event type in the program; its address is the routing key.
struct EventType {
  std::string name;
};

namespace event_type_detail {

template <class T>
struct Pointee {};
template <class T>
struct Pointee<T*> {
  using type = T;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
  using type = T;
};

template <class T>
struct Element {};
template <class T, class A>
struct Element<std::vector<T, A>> {
  using type = T;
};

template <class T>
concept Registered = requires {
  { NyxEventTypeName(std::type_identity<T>{}) } -> std::convertible_to<std::string_view>;
};

template <class T>
std::string NameOf() {
  using D = std::remove_cv_t<T>;
  if constexpr (requires { typename Pointee<D>::type; }) {
    return "*" + NameOf<typename Pointee<D>::type>();
  } else if constexpr (requires { typename Element<D>::type; }) {
    return "[]" + NameOf<typename Element<D>::type>();
  } else if constexpr (Registered<D>) {
    return std::string(NyxEventTypeName(std::type_identity<D>{}));
  } else if constexpr (requires { D::kTypeName; }) {
    return std::string(D::kTypeName);
  } else if constexpr (std::is_arithmetic_v<D> || std::is_same_v<D, std::string> ||
                       std::is_same_v<D, Error>) {
    return fmt_detail::TypeNameOf<D>();
  } else {
    static_assert(sizeof(D) == 0,
                  "name this event type: NYX_EVENT_TYPE(Type, \"pkg.Type\") or a static kTypeName");
    return {};
  }
}

}  // namespace event_type_detail

// The event type T (a plain value type: no const, volatile or reference).
template <class T>
const EventType& EventTypeOf() {
  static_assert(std::is_same_v<T, std::remove_cvref_t<T>>,
                "an event type is a plain value type, without const or reference");
  static const EventType type{event_type_detail::NameOf<T>()};
  return type;
}

// The name of event type T, as log lines print it ("netmon.ChangeDelta", "*netmon.ChangeDelta").
template <class T>
const std::string& EventTypeName() {
  return EventTypeOf<T>().name;
}

}  // namespace nyx::eventbus
