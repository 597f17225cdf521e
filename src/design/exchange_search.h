#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "design/design_criterion.h"
#include "design/point_information.h"

namespace estimator {

// Chooses `points` distinct candidates that minimise a criterion's loss:
// from each start, Fedorov exchanges (the single swap of a chosen point for
// an unchosen candidate that lowers the loss most, repeated while one lowers
// it). The loss is that of the predicted covariance of one kind (the
// functional's sandwich or the weighted estimator's inverse information).
// The first start is greedy, the others are drawn at random by the
// project's generator from one seed, so one seed always gives one design.
// Nothing is integrated: each swap is scored directly from the points'
// precomputed terms (P x P algebra per swap, fixed-size for four
// parameters). Needs 1 <= points <= number of candidates (checked by the
// caller). With `fixed` (measurements already made, which every plan
// keeps) each plan's terms are those plus its points'. Pure apart from
// `progress`; safe to run on several threads with separate arguments.

// Fixed so that the same command gives the same design again.
inline constexpr int32_t default_design_seed = 20251215;

struct ExchangeSettings {
  int points = 15;
  int restarts = 5;  // starts in all: one greedy, the rest random
  int32_t seed = default_design_seed;
};

struct ExchangeResult {
  std::vector<int> chosen;  // positions in the candidate list, ascending
  double loss = 0.0;        // criterion_loss of the chosen plan
  int exchanges = 0;        // swaps made from the winning start
  int start = 0;            // the winning start (0: greedy)
};

// The loss of a plan given by candidate positions.
template <int Size>
double plan_loss(const std::vector<PointInformationOf<Size>>& candidates, const DesignCriterion& criterion,
                 PredictionKind kind, const std::vector<int>& chosen, const PlanTermsOf<Size>* fixed = nullptr);

// Greedy start: one candidate at a time, the one whose addition lowers the
// loss most. While no addition yet gives a regular plan, the point is the
// one maximising log det(M + ridge I) of the per-point information M,
// ridge = 1e-8 times the largest candidate's trace / P, so that the first
// points already spread over the parameters' directions.
template <int Size>
std::vector<int> greedy_start(const std::vector<PointInformationOf<Size>>& candidates, const DesignCriterion& criterion,
                              PredictionKind kind, int points, const PlanTermsOf<Size>* fixed = nullptr);

// Exchanges from `start` (distinct candidate positions) until no swap lowers
// the loss by more than a relative 1e-12. `after_exchange`, when given, sees
// the loss after each swap (computed afresh from the plan's points).
template <int Size>
ExchangeResult exchange_from(const std::vector<PointInformationOf<Size>>& candidates, const DesignCriterion& criterion,
                             PredictionKind kind, std::vector<int> start, const std::function<void(double)>& after_exchange = {},
                             const PlanTermsOf<Size>* fixed = nullptr);

// Every start in turn; the lowest loss wins (the earliest start on a tie).
// `progress` sees each start's index and result.
template <int Size>
ExchangeResult search_design(const std::vector<PointInformationOf<Size>>& candidates, const DesignCriterion& criterion,
                             PredictionKind kind, const ExchangeSettings& settings,
                             const std::function<void(int, const ExchangeResult&)>& progress = {},
                             const PlanTermsOf<Size>* fixed = nullptr);

}  // namespace estimator
