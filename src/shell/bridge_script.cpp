// The bridge script's text. The names it uses must match page_bridge.h (the
// policy-violation command), window_host.cpp (the message handler "km" and the
// two settle/event functions) and browser_host.cpp (the /__km/ routes).
#include "shell/bridge_script.h"

namespace km::shell {

namespace {

// Gives the page one invoke and listen interface over two transports. invoke numbers each call and
// keeps its promise in pending; post sends it; settle removes the entry before resolving or
// rejecting, so a second answer for the same id is ignored. With the webkit message handler, the
// host calls the two defined functions; otherwise fetch carries commands and an EventSource
// carries events. deliver walks a copy of the handler set, skips handlers removed meanwhile, and
// rethrows an error from a timer so the remaining handlers still run. The first check makes a
// second run in the same page do nothing.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__km_host__) return;
  var pending = new Map();
  var nextId = 1;
  var handlers = new Map();
  function deliver(name, payload) {
    var set = handlers.get(name);
    if (!set) return;
    Array.from(set).forEach(function (h) {
      if (!set.has(h)) return;
      try { h(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  function settle(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  var wk = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.km;
  var post, ready;
  if (wk) {
    post = function (id, command, args) {
      wk.postMessage(JSON.stringify({ id: id, command: command, args: args }));
    };
    ready = Promise.resolve();
    Object.defineProperty(window, "__km_host_settle__", { value: settle });
    Object.defineProperty(window, "__km_host_event__", { value: deliver });
  } else {
    var token = "";
    try {
      token = new URLSearchParams(location.search).get("token") || "";
      if (token) sessionStorage.setItem("__km_token", token);
      else token = sessionStorage.getItem("__km_token") || "";
    } catch (e) {}
    post = function (id, command, args) {
      fetch("/__km/invoke/" + encodeURIComponent(command), {
        method: "POST",
        headers: { "Content-Type": "application/json", "Authorization": "Bearer " + token },
        body: JSON.stringify(args)
      }).then(function (r) { return r.json(); }).then(function (body) {
        if (body && Object.prototype.hasOwnProperty.call(body, "ok")) settle(id, true, body.ok);
        else settle(id, false, body && typeof body.err === "string" ? body.err : "invalid answer");
      }, function (e) { settle(id, false, String(e)); });
    };
    var source = new EventSource("/__km/events?token=" + encodeURIComponent(token));
    var named = new Set();
    ready = new Promise(function (resolve) {
      if (source.readyState === 1) resolve();
      source.addEventListener("open", function () { resolve(); });
      source.addEventListener("error", function () { resolve(); });
    });
    var subscribe = function (name) {
      if (named.has(name)) return;
      named.add(name);
      source.addEventListener(name, function (ev) {
        var payload = null;
        try { payload = JSON.parse(ev.data); } catch (e) {}
        deliver(name, payload);
      });
    };
  }
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try { post(id, String(command), args === undefined ? {} : args); }
      catch (e) { pending.delete(id); reject(String(e)); }
    });
  }
  function listen(name, handler) {
    name = String(name);
    if (!handlers.has(name)) handlers.set(name, new Set());
    var h = function (p) { handler(p); };
    handlers.get(name).add(h);
    if (subscribe) subscribe(name);
    return ready.then(function () {
      return function () { var s = handlers.get(name); if (s) s.delete(h); };
    });
  }
  Object.defineProperty(window, "__km_host__", { value: Object.freeze({ invoke: invoke, listen: listen }) });
  document.addEventListener("securitypolicyviolation", function (e) {
    invoke("__km.page.policy_violation", {
      directive: e.violatedDirective || "", blocked: e.blockedURI || "", sample: e.sample || ""
    }).catch(function () {});
  });
})();
)JS";

}  // namespace

// The view points at a literal, so it stays valid for the whole run. Rules to keep when editing
// the text: the token goes into sessionStorage so a reload without the query parameter still finds
// it; listen wraps each handler in a new function, so one registered twice is removed one
// registration at a time; ready resolves on an error too, so listen does not wait forever for a
// failed stream. Any changed byte also changes the hash in the policy header.
std::string_view bridge_script() { return kScript; }

}  // namespace km::shell
