/*
 * Proposes a region map from a heat map, and checks or makes camera names. Calibrate looks up the
 * region and its heat map and passes both to ProposeFromHeat, which fills a Proposal and leaves
 * the region as it was. The name functions share one character rule and one length limit, so a
 * name from CameraNameFrom passes ValidCameraName.
 */
#include "web_camera.h"

#include <algorithm>

namespace kest_web {

Outcome ProposeFromHeat(const RegionView& region, const HeatMap& heat,
                        const CalibrateRequest& request, Proposal& proposal)
{
    // Failures and map entries are paired by index, so a heat map of another grid would blame the
    // wrong blocks.
    if (heat.columns != region.grid.columns || heat.rows != region.grid.rows ||
        heat.failures.size() != region.map.size())
        return Outcome::Refusal(Outcome::Code::kConflict,
                                "the heat map is of another grid; wait for new evaluations");
    if (heat.evaluations < request.minEvaluations)
        return Outcome::Refusal(Outcome::Code::kConflict,
                                "only " + std::to_string(heat.evaluations) +
                                    " evaluations in the window; at least " +
                                    std::to_string(request.minEvaluations) + " are needed");
    proposal = Proposal();
    proposal.grid = region.grid;
    proposal.map = region.map;
    // Adding 0.5 rounds to a whole percent for the text: a share of 0.125 reads 13 %, while the
    // limit below uses the exact share.
    proposal.method = "heat map: blocks failing in more than " +
                      std::to_string(int(request.maxFailingShare * 100 + 0.5)) + " % of " +
                      std::to_string(heat.evaluations) + " evaluations are ignored";
    proposal.evaluations = heat.evaluations;
    proposal.coveredSeconds = heat.coveredSeconds;
    // The share as a count: 0.25 of 200 evaluations gives 50, so a block with 50 failures stays
    // tested and one with 51 is ignored.
    const double limit = request.maxFailingShare * double(heat.evaluations);
    uint64_t tested = 0;
    for (size_t i = 0; i < proposal.map.size(); ++i) {
        // Blocks ignored before stay so and aren't counted as new; a proposal can only take blocks
        // away.
        if (!VP_ENTRY_TESTED(proposal.map[i])) {
            ++proposal.ignoredBlocks;
            continue;
        }
        if (double(heat.failures[i]) > limit) {
            proposal.map[i] = VP_IGNORED_ENTRY;
            ++proposal.ignoredBlocks;
            ++proposal.newlyIgnored;
        } else {
            ++tested;
        }
    }
    // At least one tested block is needed even when minBlocks is 0. The proposal is already filled
    // in here, so it counts only on success.
    if (tested < std::max<uint32_t>(1, region.settings.minBlocks))
        return Outcome::Refusal(Outcome::Code::kConflict,
                                "the footage fails nearly everywhere: a map from it would test " +
                                    std::to_string(tested) + " blocks");
    return Outcome::Success();
}

Outcome Camera::Calibrate(int32_t regionId, const CalibrateRequest& request, Proposal& proposal)
{
    for (const RegionView& region : Regions()) {
        if (region.id != regionId)
            continue;
        HeatMap heat;
        if (!Heat(regionId, request.windowSeconds, heat))
            return Outcome::Refusal(Outcome::Code::kNotFound, "no heat map for the region");
        return ProposeFromHeat(region, heat, request, proposal);
    }
    return Outcome::Refusal(Outcome::Code::kNotFound, "no region " + std::to_string(regionId));
}

namespace {

bool NameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

const size_t kLongestName = 64;

} // namespace

bool ValidCameraName(const std::string& name)
{
    return !name.empty() && name.size() <= kLongestName &&
           std::all_of(name.begin(), name.end(), NameCharacter);
}

// Each run of other characters becomes one hyphen, with none at either end: "Front door (2)" gives
// "Front-door-2". Different texts can end up with the same name.
std::string CameraNameFrom(const std::string& text)
{
    std::string name;
    for (char c : text) {
        if (name.size() == kLongestName)
            break;
        const char kept = NameCharacter(c) ? c : '-';
        if (kept == '-' && (name.empty() || name.back() == '-'))
            continue;
        name += kept;
    }
    // Also needed after the cut at kLongestName, which may fall just behind a hyphen.
    while (!name.empty() && name.back() == '-')
        name.pop_back();
    return name.empty() ? "camera" : name;
}

} // namespace kest_web
