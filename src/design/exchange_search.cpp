/*
 * Builds plans of candidate points by adding up precomputed information terms and comparing
 * losses. search_design runs the starts in turn: greedy_start or random_start gives a list of
 * positions, exchange_from improves it by swaps, and the lowest loss is kept. The greedy step and
 * the swap step both go through best_addition, which tries each free candidate on top of a partial
 * sum. Flag arrays indexed by candidate position keep a point from being taken twice. A loss that
 * is not finite marks a plan that cannot be scored yet, and both steps handle it separately.
 */
#include "design/exchange_search.h"

#include <algorithm>
#include <cmath>

#include "common/numeric_constants.h"
#include "random/uniform_random.h"

namespace estimator {

namespace {

// A swap counts only when it lowers the loss by more than this share of it:
// rounding in the sums must not make two plans trade places forever.
constexpr double relative_improvement = 1e-12;
// Relative to the average diagonal entry of the largest candidate's information, so the ridge
// follows the units of the problem.
constexpr double greedy_ridge_share = 1e-8;
// Far more swaps than any search makes; a guard, not a setting.
constexpr int exchange_limit = 100000;

// The defaults mean "nothing found": a candidate of -1 goes with an infinite loss, so callers can
// test either.
struct Addition {
  double loss = infinity;
  int candidate = -1;
};

// The candidates' terms, computed once per search so that scoring a swap only adds them up.
template <int Size>
struct CandidateSet {
  std::vector<PlanTermsOf<Size>> terms;
  PlanTermsOf<Size> fixed;  // in every plan; empty when none

  CandidateSet(const std::vector<PointInformationOf<Size>>& points, const PlanTermsOf<Size>* kept) {
    terms.reserve(points.size());
    for (const PointInformationOf<Size>& point : points) terms.emplace_back(point);
    if (kept != nullptr) fixed = *kept;
  }
  // An int, to match the candidate positions; -1 is then free to mean none.
  int size() const { return static_cast<int>(terms.size()); }
};

template <int Size>
double loss_of(const DesignCriterion& criterion, PredictionKind kind, const PlanTermsOf<Size>& terms) {
  return covariance_loss(criterion, predict_covariance(terms, kind));
}

// The unexcluded candidate whose addition to `base` gives the lowest loss
// (the earliest on a tie), each scored whole from the summed terms.
template <int Size>
Addition best_addition(const PlanTermsOf<Size>& base, const CandidateSet<Size>& set, const std::vector<char>& excluded,
                       const DesignCriterion& criterion, PredictionKind kind) {
  Addition best;
  const bool with_covariance = criterion.kind != DesignCriterion::Kind::d;
  for (int c = 0; c < set.size(); ++c) {
    if (excluded[static_cast<size_t>(c)]) continue;
    const double loss = covariance_loss(
        criterion, predict_covariance_of_sum(base, set.terms[static_cast<size_t>(c)], kind, with_covariance));
    // Strict, and starting from infinity: a candidate with an infinite or NaN loss is never taken.
    // When all are like that, the result keeps candidate -1.
    if (loss < best.loss) best = {loss, c};
  }
  return best;
}

// The candidate maximising log det(base + its information + ridge I).
template <int Size>
int best_spreading_addition(const information_matrix_of<Size>& base, const CandidateSet<Size>& set,
                            const std::vector<char>& excluded) {
  // The ridge is already inside `base` when greedy_start calls this. The result is -1 when each
  // candidate is excluded or none has a log det above -infinity.
  double best = -infinity;
  int chosen = -1;
  for (int c = 0; c < set.size(); ++c) {
    if (excluded[static_cast<size_t>(c)]) continue;
    const double log_det = log_det_information<Size>(base + set.terms[static_cast<size_t>(c)].information);
    if (log_det > best) {
      best = log_det;
      chosen = c;
    }
  }
  return chosen;
}

// The fixed terms plus those of the chosen points, leaving out one slot when asked; the default -1
// matches no slot. Summing anew for each slot, rather than subtracting a point, leaves no rounding
// residue from the removed one.
template <int Size>
PlanTermsOf<Size> sum_of(const CandidateSet<Size>& set, const std::vector<int>& chosen, int skipped_slot = -1) {
  PlanTermsOf<Size> terms = set.fixed;
  for (size_t s = 0; s < chosen.size(); ++s) {
    if (static_cast<int>(s) != skipped_slot) terms += set.terms[static_cast<size_t>(chosen[s])];
  }
  return terms;
}

bool improves(double candidate_loss, double current_loss) {
  // With an infinite current loss the threshold below would be infinity minus infinity, a NaN, and
  // the comparison false. A singular start could then never be left, so here a finite loss is
  // enough.
  if (!std::isfinite(current_loss)) return std::isfinite(candidate_loss);
  // The margin is relative above a loss of 1 and absolute below it: a loss of 50 must fall by more
  // than 5e-11, a loss of 0.01 by more than 1e-12.
  return candidate_loss < current_loss - relative_improvement * std::max(1.0, std::fabs(current_loss));
}

// Draws distinct positions by rejection: a repeated position is drawn again. It ends only if
// `points` is at most `candidate_count`, as otherwise no free position would remain.
std::vector<int> random_start(int candidate_count, int points, UniformRandom& random) {
  std::vector<char> taken(static_cast<size_t>(candidate_count), 0);
  std::vector<int> start;
  while (static_cast<int>(start.size()) < points) {
    // With 100 candidates a draw of 0.237 gives position 23. The min keeps a draw of exactly 1 at
    // position 99 instead of one past the end.
    const int c = std::min(candidate_count - 1, static_cast<int>(random.uniform_random() * candidate_count));
    if (taken[static_cast<size_t>(c)]) continue;
    taken[static_cast<size_t>(c)] = 1;
    start.push_back(c);
  }
  return start;
}

}  // namespace

// Builds terms just for the chosen points, so scoring one plan does not pay for a whole
// CandidateSet.
template <int Size>
double plan_loss(const std::vector<PointInformationOf<Size>>& candidates, const DesignCriterion& criterion,
                 PredictionKind kind, const std::vector<int>& chosen, const PlanTermsOf<Size>* fixed) {
  PlanTermsOf<Size> terms = fixed != nullptr ? *fixed : PlanTermsOf<Size>();
  for (const int c : chosen) terms += PlanTermsOf<Size>(candidates[static_cast<size_t>(c)]);
  return loss_of(criterion, kind, terms);
}

template <int Size>
std::vector<int> greedy_start(const std::vector<PointInformationOf<Size>>& candidates, const DesignCriterion& criterion,
                              PredictionKind kind, int points, const PlanTermsOf<Size>* fixed) {
  const CandidateSet<Size> set(candidates, fixed);
  const int parameters = candidates.empty() ? default_parameters<Size> : candidates.front().parameters;
  // For a largest trace of 400 and 4 parameters the ridge is 1e-8 * 400 / 4 = 1e-6: enough to make
  // log det finite, too small to outweigh real information.
  double ridge = 0.0;
  for (const PlanTermsOf<Size>& t : set.terms) {
    ridge = std::max(ridge, greedy_ridge_share * t.information.trace() / parameters);
  }
  std::vector<char> excluded(candidates.size(), 0);
  std::vector<int> chosen;
  PlanTermsOf<Size> plan = set.fixed;
  // Without fixed terms the plan must get its dimension here, because the ridge matrix is added to
  // its information before any point is.
  if (fixed == nullptr) plan.resize(0, parameters);
  for (int n = 0; n < points; ++n) {
    Addition best = best_addition(plan, set, excluded, criterion, kind);
    // While every addition leaves the plan singular, spread by log det(M + ridge I).
    if (!std::isfinite(best.loss)) {
      best.candidate = best_spreading_addition<Size>(
          plan.information + ridge * information_matrix_of<Size>::Identity(parameters, parameters), set, excluded);
      // Last resort when no log det can be compared: the first free position. One exists while
      // `points` is at most the number of candidates; beyond that the index would run past the
      // arrays.
      if (best.candidate < 0) best.candidate = static_cast<int>(std::find(excluded.begin(), excluded.end(), 0) - excluded.begin());
    }
    excluded[static_cast<size_t>(best.candidate)] = 1;
    chosen.push_back(best.candidate);
    plan += set.terms[static_cast<size_t>(best.candidate)];
  }
  return chosen;
}

template <int Size>
ExchangeResult exchange_from(const std::vector<PointInformationOf<Size>>& candidates, const DesignCriterion& criterion,
                             PredictionKind kind, std::vector<int> start,
                             const std::function<void(double)>& after_exchange, const PlanTermsOf<Size>* fixed) {
  const CandidateSet<Size> set(candidates, fixed);
  ExchangeResult result;
  result.chosen = std::move(start);
  std::vector<char> in_plan(candidates.size(), 0);
  // One flag per candidate, so `start` must hold distinct positions: swapping out one copy of a
  // repeated point would mark it free while the other copy is still in the plan.
  for (const int c : result.chosen) in_plan[static_cast<size_t>(c)] = 1;
  result.loss = loss_of(criterion, kind, sum_of(set, result.chosen));
  while (result.exchanges < exchange_limit) {
    // 1. The best swap over every chosen slot and every unchosen candidate.
    Addition best;
    int best_slot = -1;
    for (int s = 0; s < static_cast<int>(result.chosen.size()); ++s) {
      // The point being taken out is still flagged in `in_plan`, so it is not offered as its own
      // replacement.
      const Addition addition = best_addition(sum_of(set, result.chosen, s), set, in_plan, criterion, kind);
      if (addition.loss < best.loss) {
        best = addition;
        best_slot = s;
      }
    }
    if (best_slot < 0 || !improves(best.loss, result.loss)) break;
    // 2. Made, and scored afresh from the points: the plan's loss never rises.
    std::vector<int> swapped = result.chosen;
    swapped[static_cast<size_t>(best_slot)] = best.candidate;
    const double loss = loss_of(criterion, kind, sum_of(set, swapped));
    // The sum is now added in another order than in the scan and may round differently. A gain
    // that vanishes here ends the search instead of letting the loss creep up.
    if (!improves(loss, result.loss)) break;
    // Reads the outgoing point from the old list, so it must come before the move below.
    in_plan[static_cast<size_t>(result.chosen[static_cast<size_t>(best_slot)])] = 0;
    in_plan[static_cast<size_t>(best.candidate)] = 1;
    result.chosen = std::move(swapped);
    result.loss = loss;
    ++result.exchanges;
    if (after_exchange) after_exchange(loss);
  }
  // Sorted only at the end; swaps replace points in place and leave the slots unordered.
  std::sort(result.chosen.begin(), result.chosen.end());
  return result;
}

template <int Size>
ExchangeResult search_design(const std::vector<PointInformationOf<Size>>& candidates, const DesignCriterion& criterion,
                             PredictionKind kind, const ExchangeSettings& settings,
                             const std::function<void(int, const ExchangeResult&)>& progress,
                             const PlanTermsOf<Size>* fixed) {
  // One generator serves all random starts, and the greedy start draws nothing from it. Raising
  // `restarts` therefore leaves the earlier starts unchanged.
  UniformRandom random;
  random.set_random_seed(settings.seed);
  ExchangeResult best;
  best.loss = infinity;
  for (int r = 0; r < settings.restarts; ++r) {
    // 1. Start 0 is greedy; the others draw their points one generator on.
    std::vector<int> start = r == 0 ? greedy_start<Size>(candidates, criterion, kind, settings.points, fixed)
                                    : random_start(static_cast<int>(candidates.size()), settings.points, random);
    // 2. Exchanges from there; the lowest loss so far is kept.
    ExchangeResult result = exchange_from<Size>(candidates, criterion, kind, std::move(start), {}, fixed);
    result.start = r;
    if (progress) progress(r, result);
    // The first result is taken even with an infinite loss, so the returned plan has its points
    // whenever at least one start ran.
    if (r == 0 || result.loss < best.loss) best = result;
  }
  return best;
}

// The templates are defined in this source file, so other files can link only against the sizes
// instantiated below; a new size needs its own line.
#define ESTIMATOR_EXCHANGE_SEARCH_OF_SIZE(SIZE)                                                                     \
  template double plan_loss<SIZE>(const std::vector<PointInformationOf<SIZE>>&, const DesignCriterion&,             \
                                  PredictionKind, const std::vector<int>&, const PlanTermsOf<SIZE>*);               \
  template std::vector<int> greedy_start<SIZE>(const std::vector<PointInformationOf<SIZE>>&, const DesignCriterion&, \
                                               PredictionKind, int, const PlanTermsOf<SIZE>*);                       \
  template ExchangeResult exchange_from<SIZE>(const std::vector<PointInformationOf<SIZE>>&, const DesignCriterion&,  \
                                              PredictionKind, std::vector<int>, const std::function<void(double)>&,  \
                                              const PlanTermsOf<SIZE>*);                                             \
  template ExchangeResult search_design<SIZE>(const std::vector<PointInformationOf<SIZE>>&, const DesignCriterion&,  \
                                              PredictionKind, const ExchangeSettings&,                               \
                                              const std::function<void(int, const ExchangeResult&)>&,                \
                                              const PlanTermsOf<SIZE>*);

ESTIMATOR_EXCHANGE_SEARCH_OF_SIZE(parameter_count)
ESTIMATOR_EXCHANGE_SEARCH_OF_SIZE(dynamic_size)

}  // namespace estimator
