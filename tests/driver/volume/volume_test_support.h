#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crypto/mt19937.h"
#include "driver/volume/header_ops.h"

namespace quor::volume::test {

// One seeded driver generator for the whole test program, as the driver has one.
crypto::DriverRandom& driverRandom();

// Deterministic test data, so that a failure can be replayed.
std::mt19937& testRng();
void randomBytes(std::span<std::uint8_t> out);
VolumeId randomVolumeId();
FillRandom testFill();

// The 20-digit layout text: layer b per key, then layer c per key.
std::string layoutText(const std::vector<int>& animal, const std::vector<int>& object);
std::string randomLayout();

}  // namespace quor::volume::test
