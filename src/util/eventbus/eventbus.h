// The event bus: include this one header.
#pragma once

#include "util/eventbus/bus.h"
#include "util/eventbus/client.h"
#include "util/eventbus/publisher.h"
#include "util/eventbus/subscriber.h"
#include "util/format.h"
#include "util/panic.h"
#include "util/typename.h"

namespace eventbus {

template <class T>
std::shared_ptr<Publisher<T>> Client::Publish() {
  // Checks only IsClosed. The raw pointer kept in pub_ is removed again by the publisher's Close
  // or destructor.
  if (IsClosed()) util::Panic("cannot Publish on a closed client");
  auto publisher = std::make_shared<Publisher<T>>(shared_from_this());
  pub_.insert(publisher.get());
  return publisher;
}

template <class T>
std::shared_ptr<Subscriber<T>> Client::Subscribe() {
  // subscription panics on a closed or closing client, naming "Subscribe" in the message.
  auto state = subscription("Subscribe");
  auto subscriber = std::make_shared<Subscriber<T>>(shared_from_this(), state, util::TypeName<T>());
  // add panics when this client already subscribes to T.
  state->add(subscriber);
  return subscriber;
}

template <class T, class F>
std::shared_ptr<SubscriberFunc<T>> Client::SubscribeFunc(F fn) {
  auto state = subscription("SubscribeFunc");
  typename SubscriberFunc<T>::Callback callback;
  // The wrapper is chosen by what fn returns when called with a const T&. An awaitable is awaited;
  // otherwise fn is called and the wrapper completes at once. Either way the subscriber sees one
  // Callback type.
  if constexpr (std::is_same_v<std::invoke_result_t<F&, const T&>, asio::awaitable<void>>) {
    // The wrapper takes T by value, so the event fn reads lives in the coroutine frame until fn
    // finishes.
    callback = [fn = std::move(fn)](T event) -> asio::awaitable<void> { co_await fn(event); };
  } else {
    callback = [fn = std::move(fn)](T event) -> asio::awaitable<void> {
      fn(event);
      co_return;
    };
  }
  auto subscriber = std::make_shared<SubscriberFunc<T>>(shared_from_this(), state, util::TypeName<T>(), std::move(callback));
  state->add(subscriber);
  return subscriber;
}

}  // namespace eventbus
