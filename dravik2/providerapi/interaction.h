// Checks that a phone's answer still fits the pending interaction the user
// saw, and turns a valid choice into plain values. Shape tests and finders
// answer true or false; the compilers fail only with a Rejection.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2::providerapi {

// The provider values of a plan approval's two options.
inline constexpr std::string_view kPlanApproveValue = "Approve plan";
inline constexpr std::string_view kPlanRejectValue = "Reject and keep planning";
// Limits of a question sheet.
inline constexpr size_t kMaxQuestions = 16;
inline constexpr size_t kMaxOptions = 64;

// A provider's own test of whether it can answer an interaction.
using InteractionTest = std::function<bool(const PendingInteraction&)>;

// ---- Shape tests ----

// Every option has a ref and its ordinal is its position.
bool ValidOptions(const std::vector<PendingOption>& options);
// At least two valid options, the first "allow_once", all of known decision
// kinds, and at least one "reject".
bool ValidApprovalOptions(const std::vector<PendingOption>& options);
// Exactly the two plan options, in order.
bool ValidPlanOptions(const std::vector<PendingOption>& options);
// One single-answer question and none of the three flags.
bool ApprovalShape(const PendingInteraction& in);
// One question and none of the three flags, whatever its answer mode.
bool ApprovalReplyShape(const PendingInteraction& in);
// One single-answer question with valid options and none of the flags.
bool OneSingleChoiceQuestion(const PendingInteraction& in);
// The plan is complete and its question carries the two plan options.
bool PlanReady(const PendingPlan& plan, const std::vector<PendingOption>& options);
// A question interaction without a plan whose 1 to 16 questions can each be
// answered.
bool QuestionSheetAnswerable(const PendingInteraction& in);
// The first question's options are valid permission options.
bool DecisionOptionsAnswerable(const PendingInteraction& in);

// ---- Finders ----

// The one pending interaction of a session that needs the user, when it is
// of this provider and kind; null otherwise.
const PendingInteraction* SingleInteraction(const SessionEvidence& ev, std::string_view provider,
                                            std::string_view kind);
const PendingInteraction* FindInteraction(const std::vector<PendingInteraction>& interactions,
                                          std::string_view id);
// The first option with `ref` whose ordinal is in range; null otherwise.
const PendingOption* OptionByRef(const std::vector<PendingOption>& options, std::string_view ref);
// The approval choice of a decision kind; empty for an unknown kind.
std::optional<ApprovalChoice> ApprovalChoiceOf(std::string_view decision_kind);

// ---- Readiness ----

bool QuestionReady(const SessionEvidence& ev, std::string_view provider, const InteractionTest& answerable);
bool ApprovalReady(std::string_view provider, const InteractionTest& decision_options, const SessionEvidence& ev);

// ---- Compilers ----

// The interaction the request answers: the only pending one, of this
// provider and kind, with the request's id.
base::Result<PendingInteraction> WaitingInteraction(std::string_view provider, std::string_view kind,
                                                    const DeliveryRequest& req);
// The permission option the request chose.
base::Result<PendingOption> ApprovalOption(const DeliveryRequest& req, const PendingInteraction& in);
// The plan decision the request makes.
base::Result<PlanDecision> PlanReply(const DeliveryRequest& req, const PendingInteraction& in);
// PlanReply; a rejection must carry feedback that is not blank.
base::Result<PlanDecision> FeedbackRequiredPlanReply(const DeliveryRequest& req, const PendingInteraction& in);
// PlanReply; no request may carry feedback.
base::Result<PlanDecision> NoFeedbackPlanReply(const DeliveryRequest& req, const PendingInteraction& in);
// The answers by question ref; a ref given twice fails.
base::Result<std::map<std::string, QuestionAnswer>> AnswersByRef(const std::vector<QuestionAnswer>& answers);
// Every ref names an option of the question, none twice.
bool DistinctOptions(const PendingQuestion& q, const std::vector<std::string>& refs);
// The request's answers, checked, in the interaction's question order.
base::Result<std::vector<QuestionAnswer>> QuestionSheet(const DeliveryRequest& req, const PendingInteraction& in);
// The ordinals the refs name, ascending; empty when the refs do not fit.
std::optional<std::vector<int>> AnswerOrdinals(const std::vector<std::string>& refs, const PendingQuestion& q);
// Not blank, valid UTF-8, no NUL.
bool AnswerText(std::string_view text);
// Keystrokes that pick the option at `ordinal` of a selection list.
std::vector<TerminalOperation> SelectOrdinal(int ordinal);

}  // namespace dravik2::providerapi
