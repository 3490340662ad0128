/*
 * Decides by exact match against twelve model codes whether a model counts as full video; a code
 * outside the list gives false, so new models must be added.
 */
#include "access/ModelCodes.h"

namespace models = devices::access::models;

bool IsFullVideoModelCode(std::uint32_t modelCode) {
    switch (modelCode) {
    case models::kZ30_000:
    case models::kZ30_100:
    case models::kZ30_200:
    case models::kZ31_000:
    case models::kZ32_110:
    case models::kZ33_110:
    case models::kZ33_110Second:
    case models::kZ38_000:
    case models::kZ40_000:
    case models::kZ41_115:
    case models::kZ55_000:
    case models::kZ57_115:
        return true;
    default:
        return false;
    }
}
