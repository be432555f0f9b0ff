#pragma once

#include <string>
#include <vector>

#include "metrics/registry.h"

// The Prometheus text exposition format, version 0.0.4.
namespace metrics {

// The sample value as Prometheus writes it: shortest round-trip digits,
// plain notation for decimal exponents -4..5, otherwise d.ddde+NN.
std::string formatValue(double v);

// Appends every family's HELP, TYPE and sample lines, in the given order.
void appendExposition(std::string& out, const std::vector<FamilySnapshot>& families);

}  // namespace metrics
