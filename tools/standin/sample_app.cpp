/*
 * Serves five fixed HTML pages and one JSON endpoint from a fake HTTP server, and builds three
 * plans that drive the pages whose content comes late. The pages and the plans are tied together
 * by element ids, paths and sentences, so a change to a page's wording or ids has to be carried
 * into the plan that checks it. The lateness comes from two places: timers in the page script
 * (1500 ms and 250 ms) and a delayed server reply (300 ms). Nothing is kept between requests, so
 * runs do not affect each other.
 */
#include "tools/standin/sample_app.hpp"

#include <initializer_list>
#include <utility>

namespace smoke::standin {
namespace {

// The empty icon keeps the browser from asking for /favicon.ico, which would log a console error.
const char* kHome = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sample Shop</title><link rel="icon" href="data:,"></head>
<body>
<header><h1 id="heading">Sample Shop</h1></header>
<nav>
  <a id="nav-form" href="/app/form">Order form</a>
  <a id="nav-delayed" href="/app/delayed">Today's offer</a>
</nav>
<main>
  <p id="tagline">Fresh coffee, delivered.</p>
  <ul id="products">
    <li class="product" data-sku="espresso">Espresso beans</li>
    <li class="product" data-sku="filter">Filter blend</li>
    <li class="product" data-sku="decaf">Decaf</li>
  </ul>
</main>
</body></html>)";

// The script cancels the normal submit, because a real one would reload the page and wipe the
// confirmation. The sentence uses the option's value, not its label: "Ada" with the size left
// alone gives "Thank you, Ada! Your medium order is confirmed." An empty name stops the browser
// before the submit event, so the status line stays hidden. The email is not part of the text.
const char* kForm = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Order form - Sample Shop</title><link rel="icon" href="data:,"></head>
<body>
<h1 id="heading">Order form</h1>
<form id="order">
  <label for="name">Name</label> <input id="name" name="name" type="text" required>
  <label for="email">Email</label> <input id="email" name="email" type="email">
  <label for="size">Size</label>
  <select id="size" name="size">
    <option value="small">Small</option>
    <option value="medium" selected>Medium</option>
    <option value="large">Large</option>
  </select>
  <button id="submit" type="submit">Place order</button>
</form>
<p id="confirmation" role="status" style="display:none"></p>
<p><a id="back" href="/app/">Back to the shop</a></p>
<script>
document.getElementById('order').addEventListener('submit', function (event) {
  event.preventDefault();
  var name = document.getElementById('name').value;
  var size = document.getElementById('size').value;
  var box = document.getElementById('confirmation');
  box.textContent = 'Thank you, ' + name + '! Your ' + size + ' order is confirmed.';
  box.style.display = 'block';
});
</script>
</body></html>)";

// #late is not in the document at all until the timer fires, so waiting for that selector cannot
// succeed early, as it might with an element that is merely hidden. The timer starts when the
// script runs during parsing, after #loading already exists.
const char* kDelayed = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Today's offer - Sample Shop</title><link rel="icon" href="data:,"></head>
<body>
<h1 id="heading">Today's offer</h1>
<p id="loading">Loading the offer...</p>
<script>
setTimeout(function () {
  var offer = document.createElement('p');
  offer.id = 'late';
  offer.textContent = 'Two bags of filter blend for the price of one.';
  document.body.appendChild(offer);
  document.getElementById('loading').style.display = 'none';
}, 1500);
</script>
</body></html>)";

// The order is sent to the shop's API, which takes its time; the confirmation shows its answer.
const char* kSlowOrder = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quick order - Sample Shop</title><link rel="icon" href="data:,"></head>
<body>
<h1 id="heading">Quick order</h1>
<form id="order">
  <label for="name">Name</label> <input id="name" name="name" type="text" required>
  <button id="submit" type="submit">Place order</button>
</form>
<p id="confirmation"></p>
<script>
document.getElementById('order').addEventListener('submit', function (event) {
  event.preventDefault();
  var name = document.getElementById('name').value;
  fetch('/app/api/order', {method: 'POST', body: JSON.stringify({name: name})})
    .then(function (r) { return r.json(); })
    .then(function (answer) {
      document.getElementById('confirmation').textContent = 'Order ' + answer.order + ' confirmed for ' + name + '.';
    });
});
</script>
</body></html>)";

// The stock shows a moment after the click, worked out in the page: no request, and nothing changes
// in between.
const char* kStock = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Stock - Sample Shop</title><link rel="icon" href="data:,"></head>
<body>
<h1 id="heading">Stock</h1>
<button id="check" type="button">Check stock</button>
<p id="stock"></p>
<script>
document.getElementById('check').addEventListener('click', function () {
  setTimeout(function () {
    document.getElementById('stock').textContent = 'In stock: 12 bags of filter blend.';
  }, 250);
});
</script>
</body></html>)";

// Builds one plan step from key and value pairs; every value becomes a JSON string, and a repeated
// key keeps its last value. For example, {{"action", "click"}, {"selector", "#check"}} becomes
// {"action": "click", "selector": "#check"}.
Json step(std::initializer_list<std::pair<const char*, std::string>> members) {
    Json s = Json::object();
    for (const auto& [k, v] : members) s[k] = v;
    return s;
}

Json named_plan(const char* name, Json steps) {
    Json plan = Json::object();
    plan["name"] = name;
    plan["steps"] = std::move(steps);
    return plan;
}

}  // namespace

// The paths must agree with the links and the fetch call written into the pages. The home page
// links only to the form and the offer; the slow order and stock pages are reached by opening
// their address directly.
void attach_sample_app(testing::FakeHttpServer& server) {
    server.route("GET", "/app/", testing::html_reply(kHome));
    // Without the slash too, so "{{STANDIN}}/app" works as a demo URL.
    server.route("GET", "/app", testing::html_reply(kHome));
    server.route("GET", "/app/form", testing::html_reply(kForm));
    server.route("GET", "/app/delayed", testing::html_reply(kDelayed));
    server.route("GET", "/app/slow-order", testing::html_reply(kSlowOrder));
    server.route("GET", "/app/stock", testing::html_reply(kStock));
    // The answer is the same whatever is posted, since the page adds the name itself: "Ada" leads
    // to "Order A-1001 confirmed for Ada."
    testing::Reply confirmed = testing::json_reply(R"({"order": "A-1001"})");
    // Only this reply is held back, not the page that asks for it, so the wait falls between the
    // click and the confirmation.
    confirmed.delay = kSlowOrderAnswer;
    server.route("POST", "/app/api/order", confirmed);
}

std::vector<DelayedPagePlan> delayed_page_plans(const std::string& base) {
    std::vector<DelayedPagePlan> plans;
    // Reaches the offer through the home page's link, so the late content follows a click rather
    // than a direct load. This is the only one of the plans with a wait step; it suits this page
    // because #late comes into being with its text.
    plans.push_back({"late content (1.5 s)",
                     named_plan("late content",
                                Json::array({step({{"action", "navigate"}, {"url", base + "/app/"}}),
                                             step({{"action", "click"}, {"selector", "#nav-delayed"}}),
                                             step({{"action", "wait"}, {"selector", "#late"}}),
                                             step({{"action", "assert"}, {"selector", "#late"}, {"check", "text"},
                                                   {"value", "price of one"}})}))});
    // Has no wait step: #confirmation is there, empty, from the start, so its presence says
    // nothing about the answer. The expected text joins the typed name to the sentence written
    // after the reply, and leaves out the order number.
    plans.push_back({"slow confirmation (300 ms API)",
                     named_plan("slow confirmation",
                                Json::array({step({{"action", "navigate"}, {"url", base + "/app/slow-order"}}),
                                             step({{"action", "type"}, {"selector", "#name"}, {"value", "Ada"}}),
                                             step({{"action", "click"}, {"selector", "#submit"}}),
                                             step({{"action", "assert"}, {"selector", "#confirmation"},
                                                   {"check", "text"}, {"value", "confirmed for Ada"}})}))});
    // Here too the element exists before its text does, but no request is under way during the 250
    // ms, so network activity gives no hint that something is still to come. The expected text is
    // the beginning of "In stock: 12 bags of filter blend."
    plans.push_back({"text after the click (250 ms)",
                     named_plan("stock after the click",
                                Json::array({step({{"action", "navigate"}, {"url", base + "/app/stock"}}),
                                             step({{"action", "click"}, {"selector", "#check"}}),
                                             step({{"action", "assert"}, {"selector", "#stock"}, {"check", "text"},
                                                   {"value", "In stock: 12 bags"}})}))});
    return plans;
}

}  // namespace smoke::standin
