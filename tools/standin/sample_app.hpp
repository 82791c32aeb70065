#pragma once
// A small web application for local runs, served by the stand-in projects server, so seeded plans
// and the generic smoke test have something real to drive. Every page is static and deterministic:
//   /app/          home: title "Sample Shop", heading, links to the other pages
//   /app/form      order form: name and email inputs, a size <select>, a submit button that shows a
//                  confirmation built from the entered values
//   /app/delayed   a page whose content (#late) appears 1.5 s after load
#include "testing/fake_http_server.hpp"

namespace smoke::standin {

// Adds the pages' routes; other routes of the server are left as they are.
void attach_sample_app(testing::FakeHttpServer& server);

}  // namespace smoke::standin
