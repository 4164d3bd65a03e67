// The process-wide Prometheus registry and its text exposition.
//
// Every metric of the process (kav_ and quarn_ families) is defined once on Registry(). RenderText()
// renders the registry plus the standard process_* metrics in the text format 0.0.4, omitting
// families that have no series yet (a labelled family before its first use), after folding what
// the per-thread metrics (per_thread.h) recorded into their series. Thread-safe.
#pragma once

#include <string>

#include <prometheus/registry.h>

namespace kav::metrics {

prometheus::Registry& Registry();

// The exposition served at /metrics.
std::string RenderText();

// The content type of RenderText()'s output.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kav::metrics
