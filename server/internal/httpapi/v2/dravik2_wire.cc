// The bridge's records as wire messages. Each message is filled in place
// and each list reserved once, so a large transcript page is copied once.
#include "server/internal/httpapi/v2/dravik2_wire.h"

#include "server/internal/sessionwire/sessionwire.h"

namespace corvanta::httpapi::v2::detail {
namespace {

std::string display(const std::string& s) { return sessionwire::Text(s); }

template <class List>
const List& orEmpty(const std::optional<List>& list) {
  static const List* empty = new List();
  return list ? *list : *empty;
}

// Each record of `list` filled into a new element of `field` by `fill`.
template <class R, class Field, class Fill>
void fillList(const std::optional<std::vector<R>>& list, Field* field, Fill fill) {
  const auto& items = orEmpty(list);
  field->Reserve(static_cast<int>(items.size()));
  for (const R& r : items) fill(r, field->Add());
}

void fillSummary(const dv1::SessionSummary& s, wire::DravikSessionSummary* out) {
  out->set_agent_kind(s.Identity.AgentKind);
  out->set_origin_server_id(s.Identity.OriginServerID);
  out->set_agent_session_id(s.Identity.AgentSessionID);
  out->set_global_session_id(s.Identity.GlobalSessionID);
  out->set_session_ref(s.Identity.SessionRef);
  out->set_title(display(s.Title));
  out->set_cwd_summary(display(s.CwdSummary));
  out->set_first_observed_at(wireTime(s.FirstObservedAt));
  out->set_last_activity_at(wireTime(s.LastActivityAt));
  out->set_identity_revision(s.IdentityRevision);
  out->set_state_version(s.StateVersion);
  out->set_message_projection_version(s.MessageProjectionVersion);
  out->set_state_freshness(s.StateFreshness);
  if (s.Working) out->set_working(*s.Working);
  if (s.NeedsUser) out->set_needs_user(*s.NeedsUser);
  out->set_ui_status(s.UIStatus);
  out->set_last_message_preview(display(s.LastMessagePreview));
  out->set_last_message_role(s.LastMessageRole);
  out->set_last_message_status(s.LastMessageStatus);
  out->set_first_instruction(display(s.FirstInstruction));
  out->set_first_instruction_status(s.FirstInstructionStatus);
  out->set_workspace_name(display(s.WorkspaceName));
  out->set_repo_branch(display(s.RepoBranch));
  out->set_worktree_name(display(s.WorktreeName));
  out->set_space_name(display(s.SpaceName));
  out->set_activity_summary(display(s.ActivitySummary));
  if (s.ArchivedAt) out->set_archived_at(wireTime(*s.ArchivedAt));
  if (s.TerminatedAt) out->set_terminated_at(wireTime(*s.TerminatedAt));
}

void fillMetadataValue(const dv1::MetadataValue& v, wire::DravikMetadataValue* out) {
  out->set_value(display(v.Value));
  out->set_provenance(v.Provenance);
  out->set_freshness(v.Freshness);
  out->set_capability(v.Capability);
  out->set_privacy(v.Privacy);
  out->set_observed_at(wireTime(v.ObservedAt));
}

void fillSources(const std::optional<std::vector<dv1::CollectionSourceStatus>>& sources,
                 google::protobuf::RepeatedPtrField<wire::DravikCollectionSourceStatus>* out) {
  fillList(sources, out, [](const dv1::CollectionSourceStatus& s, wire::DravikCollectionSourceStatus* o) {
    o->set_source(s.Source);
    if (s.LastAttemptAt) o->set_last_attempt_at(wireTime(*s.LastAttemptAt));
    if (s.LastSuccessAt) o->set_last_success_at(wireTime(*s.LastSuccessAt));
    o->set_result(s.Result);
  });
}

void fillCoverage(const dv1::SourceCoverage& c, wire::DravikSourceCoverage* out) {
  out->set_status(c.Status);
  out->set_detail_code(c.DetailCode);
  out->set_source_revision(c.SourceRevision);
}

void fillCapabilities(const dv1::PendingInteractionCapabilities& c, wire::DravikPendingInteractionCapabilities* out) {
  out->set_custom_answer(c.CustomAnswer);
  out->set_multi_question(c.MultiQuestion);
  out->set_multi_select(c.MultiSelect);
}

void fillQuestions(const std::optional<std::vector<dv1::PendingInteractionQuestion>>& questions,
                   google::protobuf::RepeatedPtrField<wire::DravikPendingInteractionQuestion>* out) {
  fillList(questions, out, [](const dv1::PendingInteractionQuestion& q, wire::DravikPendingInteractionQuestion* o) {
    o->set_question_ref(q.QuestionRef);
    o->set_provider_question_id(q.ProviderQuestionID);
    o->set_ordinal(static_cast<int32_t>(q.Ordinal));
    o->set_prompt(display(q.Prompt));
    o->set_header(display(q.Header));
    o->set_answer_mode(q.AnswerMode);
    fillList(q.Options, o->mutable_options(), [](const dv1::PendingInteractionOption& p,
                                                 wire::DravikPendingInteractionOption* po) {
      po->set_option_ref(p.OptionRef);
      po->set_ordinal(static_cast<int32_t>(p.Ordinal));
      po->set_label(display(p.Label));
      po->set_description(display(p.Description));
      po->set_provider_value(display(p.ProviderValue));
      po->set_decision_kind(p.DecisionKind);
      po->set_scope_text(display(p.ScopeText));
    });
    o->set_custom_answer(q.CustomAnswer);
    o->set_secret(q.Secret);
    if (q.CustomAnswerWithOptions) o->set_custom_answer_with_options(*q.CustomAnswerWithOptions);
  });
}

void fillPlan(const dv1::PendingPlanApproval& p, wire::DravikPendingPlanApprovalV2* out) {
  out->set_markdown(display(p.Markdown));
  out->set_truncated(p.Truncated);
  out->set_plan_digest(p.PlanDigest);
  // The low 32 bits, as the field is 32 bits wide.
  out->set_original_bytes(static_cast<uint32_t>(static_cast<uint64_t>(p.OriginalBytes)));
  out->set_feedback_required(p.FeedbackRequired);
  if (p.TerminalPromptStaysOpen) out->set_terminal_prompt_stays_open(*p.TerminalPromptStaysOpen);
  out->set_feedback_unsupported(p.FeedbackUnsupported);
}

void fillPermission(const dv1::PendingPermissionPayloadV2& p, wire::DravikPendingPermissionPayloadV2* out) {
  out->set_request_ref(p.RequestRef);
  out->set_prompt(display(p.Prompt));
  out->set_header(display(p.Header));
  fillList(p.Decisions, out->mutable_decisions(),
           [](const dv1::PendingPermissionDecisionV2& d, wire::DravikPendingPermissionDecisionV2* o) {
             o->set_decision_ref(d.DecisionRef);
             o->set_ordinal(static_cast<int32_t>(d.Ordinal));
             o->set_label(display(d.Label));
             o->set_description(display(d.Description));
             o->set_decision_kind(d.DecisionKind);
             o->set_scope_text(display(d.ScopeText));
           });
  out->set_custom_reply(p.CustomReply);
  if (p.Plan) fillPlan(*p.Plan, out->mutable_plan());
  if (p.AnswerableWithoutPayload) out->set_answerable_without_payload(*p.AnswerableWithoutPayload);
  if (p.Presentation) wireDravikToolPresentation(*p.Presentation, out->mutable_presentation());
}

void fillElicitation(const dv1::PendingElicitationPayloadV2& p, wire::DravikPendingElicitationPayloadV2* out) {
  fillList(p.FieldList, out->mutable_fields(),
           [](const dv1::PendingElicitationFieldV2& f, wire::DravikPendingElicitationFieldV2* o) {
             o->set_field_ref(f.FieldRef);
             o->set_provider_field_id(f.ProviderFieldID);
             o->set_ordinal(static_cast<int32_t>(f.Ordinal));
             o->set_prompt(display(f.Prompt));
             o->set_label(display(f.Label));
             o->set_input_mode(f.InputMode);
             fillList(f.Choices, o->mutable_choices(),
                      [](const dv1::PendingElicitationChoiceV2& c, wire::DravikPendingElicitationChoiceV2* co) {
                        co->set_choice_ref(c.ChoiceRef);
                        co->set_ordinal(static_cast<int32_t>(c.Ordinal));
                        co->set_label(display(c.Label));
                        co->set_description(display(c.Description));
                      });
           });
  out->set_multi_field(p.MultiField);
  out->set_multi_select(p.MultiSelect);
  out->set_custom_values(p.CustomValues);
}

void fillItemV2(const dv1::PendingInteractionItemV2& item, wire::DravikPendingInteractionItemV2* out) {
  out->set_interaction_id(item.InteractionID);
  out->set_runtime_id(item.RuntimeID);
  out->set_native_call_id(item.NativeCallID);
  out->set_provider(item.Provider);
  out->set_kind(item.Kind);
  out->set_status(item.Status);
  out->set_source_revision(item.SourceRevision);
  out->set_interaction_revision(item.InteractionRevision);
  out->set_state_version(item.StateVersion);
  // The first payload present wins.
  if (item.Question) {
    auto* q = out->mutable_question();
    fillQuestions(item.Question->Questions, q->mutable_questions());
    fillCapabilities(item.Question->Capabilities, q->mutable_capabilities());
  } else if (item.Permission) {
    fillPermission(*item.Permission, out->mutable_permission());
  } else if (item.Elicitation) {
    fillElicitation(*item.Elicitation, out->mutable_elicitation());
  }
}

void fillBlock(const dv1::TranscriptContentBlock& b, wire::DravikTranscriptContentBlock* out) {
  out->set_type(b.Type);
  out->set_text(display(b.Text));
  out->set_tool_name(display(b.ToolName));
  out->set_tool_call_id(display(b.ToolCallID));
  out->set_input(display(b.Input));
  out->set_tool_status(b.ToolStatus);
  out->set_rejection_source(b.RejectionSource);
  if (b.Presentation) wireDravikToolPresentation(*b.Presentation, out->mutable_presentation());
}

void fillItem(const dv1::TranscriptItem& item, wire::DravikTranscriptItem* out) {
  out->set_item_id(item.ItemID);
  out->set_kind(item.Kind);
  out->set_role(item.Role);
  fillList(item.ContentBlocks, out->mutable_content_blocks(), fillBlock);
  out->set_revision(item.Revision);
  out->set_provisional(item.Provisional);
  out->set_presentation_at(wireTime(item.PresentationAt));
  const auto& kinds = orEmpty(item.SourceKinds);
  out->mutable_source_kinds()->Reserve(static_cast<int>(kinds.size()));
  for (const std::string& k : kinds) out->add_source_kinds(display(k));
  out->set_origin_kind(item.OriginKind);
  out->set_prompt_source(item.PromptSource);
  out->set_user_type(item.UserType);
  out->set_message_source(item.MessageSource);
}

void fillPage(const dv1::TranscriptReadPage& p, wire::DravikTranscriptReadPage* out) {
  out->set_schema_version(p.SchemaVersion);
  out->set_session_ref(p.SessionRef);
  out->set_snapshot_token(p.SnapshotToken);
  out->set_change_token(p.ChangeToken);
  fillCoverage(p.Coverage, out->mutable_coverage());
  fillList(p.Items, out->mutable_items(), fillItem);
  out->set_older_cursor(p.OlderCursor);
  out->set_has_older(p.HasOlder);
  if (p.Anchor) {
    out->mutable_anchor()->set_item_id(p.Anchor->ItemID);
    out->mutable_anchor()->set_revision(p.Anchor->Revision);
  }
}

}  // namespace

std::string wireTime(const base::Time& t) { return t.FormatRFC3339Nano(); }

wire::DravikSessionSummary wireDravikSessionSummary(const dv1::SessionSummary& s) {
  wire::DravikSessionSummary out;
  fillSummary(s, &out);
  return out;
}

wire::DravikSessionPage wireDravikSessionPage(const dv1::SessionPage& p) {
  wire::DravikSessionPage out;
  out.set_schema_version(p.SchemaVersion);
  out.set_catalog_change_seq(p.CatalogChangeSequence);
  fillList(p.Sessions, out.mutable_sessions(), fillSummary);
  out.set_next_cursor(p.NextCursor);
  return out;
}

wire::DravikSessionView wireDravikSessionView(const dv1::SessionView& v) {
  wire::DravikSessionView out;
  out.set_schema_version(v.SchemaVersion);
  fillSummary(v.Session, out.mutable_session());
  return out;
}

wire::DravikSessionState wireDravikSessionState(const dv1::SessionState& s) {
  wire::DravikSessionState out;
  out.set_schema_version(s.SchemaVersion);
  out.set_global_session_id(s.GlobalSessionID);
  out.set_state_version(s.StateVersion);
  out.set_working(s.Working);
  out.set_needs_user(s.NeedsUser);
  out.set_idle(s.Idle);
  out.set_sleeping(s.Sleeping);
  auto copy = [](const std::optional<std::vector<std::string>>& from, google::protobuf::RepeatedPtrField<std::string>* to) {
    for (const std::string& v : orEmpty(from)) to->Add()->assign(v);
  };
  copy(s.WaitReasons, out.mutable_wait_reasons());
  copy(s.WorkingRuntimeIDs, out.mutable_working_runtime_ids());
  copy(s.WaitingRuntimeIDs, out.mutable_waiting_runtime_ids());
  copy(s.IdleRuntimeIDs, out.mutable_idle_runtime_ids());
  copy(s.SleepingRuntimeIDs, out.mutable_sleeping_runtime_ids());
  out.set_unattributed(s.Unattributed);
  out.set_freshness(s.Freshness);
  out.set_evidence_class(s.EvidenceClass);
  out.set_runtime_coverage(s.RuntimeCoverage);
  out.set_terminal_status(s.TerminalStatus);
  out.set_ui_status(s.UIStatus);
  return out;
}

wire::DravikSessionChangeSnapshot wireDravikSessionChangeSnapshot(const dv1::SessionChangeSnapshot& s) {
  wire::DravikSessionChangeSnapshot out;
  out.set_schema_version(s.SchemaVersion);
  out.set_session_ref(s.SessionRef);
  out.set_change_token(s.ChangeToken);
  out.set_agent_status_change_token(s.AgentStatusChangeToken);
  out.set_meta_change_token(s.MetaChangeToken);
  return out;
}

wire::DravikMetadataValue wireDravikMetadataValue(const dv1::MetadataValue& v) {
  wire::DravikMetadataValue out;
  fillMetadataValue(v, &out);
  return out;
}

wire::DravikSessionDetail wireDravikSessionDetail(const dv1::SessionDetail& d) {
  wire::DravikSessionDetail out;
  out.set_schema_version(d.SchemaVersion);
  out.set_global_session_id(d.GlobalSessionID);
  out.set_detail_version(d.DetailVersion);
  fillList(d.Runtimes, out.mutable_runtimes(), [](const dv1::RuntimeDetail& r, wire::DravikRuntimeDetail* o) {
    auto* id = o->mutable_identity();
    id->set_runtime_id(r.Identity.RuntimeID);
    id->set_provider(r.Identity.Provider);
    id->set_kind(r.Identity.Kind);
    id->set_native_identity(r.Identity.NativeIdentity);
    id->set_generation(r.Identity.Generation);
    o->set_activity(r.Activity);
    o->set_wait_reason(r.WaitReason);
    o->set_observed_at(wireTime(r.ObservedAt));
  });
  fillList(d.ActiveTools, out.mutable_active_tools(), [](const dv1::ToolCall& t, wire::DravikToolCall* o) {
    o->set_call_id(t.CallID);
    o->set_name(display(t.Name));
    o->set_started_at(wireTime(t.StartedAt));
    o->set_correlation_quality(t.CorrelationQuality);
  });
  if (d.CurrentTurn) {
    out.mutable_current_turn()->set_turn_id(d.CurrentTurn->TurnID);
    out.mutable_current_turn()->set_observed_at(wireTime(d.CurrentTurn->ObservedAt));
  }
  auto* rel = out.mutable_relation();
  rel->set_kind(d.Relation.Kind);
  rel->set_status(d.Relation.Status);
  rel->set_parent_session_ref(d.Relation.ParentSessionRef);
  auto* md = out.mutable_metadata();
  fillMetadataValue(d.Metadata.Model, md->mutable_model());
  fillMetadataValue(d.Metadata.ProviderVersion, md->mutable_provider_version());
  fillMetadataValue(d.Metadata.Repository, md->mutable_repository());
  fillMetadataValue(d.Metadata.Branch, md->mutable_branch());
  fillMetadataValue(d.Metadata.Worktree, md->mutable_worktree());
  return out;
}

wire::DravikCollectionStatus wireDravikCollectionStatus(const dv1::CollectionStatus& s) {
  wire::DravikCollectionStatus out;
  out.set_schema_version(s.SchemaVersion);
  fillSources(s.Sources, out.mutable_sources());
  return out;
}

wire::DravikCollectionStatusV2 wireDravikCollectionStatusV2(const dv1::CollectionStatusV2& s) {
  wire::DravikCollectionStatusV2 out;
  out.set_schema_version(s.SchemaVersion);
  out.set_change_token(s.ChangeToken);
  fillCoverage(s.Coverage, out.mutable_coverage());
  fillSources(s.Sources, out.mutable_sources());
  return out;
}

wire::DravikProviderStatusResponse wireDravikProviderStatus(const dv1::ProviderStatusResponse& s) {
  wire::DravikProviderStatusResponse out;
  out.set_schema_version(s.SchemaVersion);
  out.set_change_token(s.ChangeToken);
  fillList(s.Providers, out.mutable_providers(), [](const dv1::ProviderStatus& p, wire::DravikProviderStatus* o) {
    o->set_provider(p.Provider);
    o->set_setup_status(p.SetupStatus);
    o->set_delivery_status(p.DeliveryStatus);
    o->set_installed(p.Installed);
    o->set_current(p.Current);
    o->set_trust_required(p.TrustRequired);
    o->set_restart_required(p.RestartRequired);
    if (p.LastDeliveryAt) o->set_last_delivery_at(wireTime(*p.LastDeliveryAt));
    o->set_detail_code(p.DetailCode);
  });
  return out;
}

wire::DravikPendingInteractionResponse wireDravikPendingInteractionResponse(const dv1::PendingInteractionResponse& r) {
  wire::DravikPendingInteractionResponse out;
  out.set_schema_version(r.SchemaVersion);
  out.set_status(r.Status);
  out.set_session_ref(r.SessionRef);
  if (r.Interaction) {
    const dv1::PendingInteraction& i = *r.Interaction;
    auto* o = out.mutable_interaction();
    o->set_interaction_id(i.InteractionID);
    o->set_native_call_id(i.NativeCallID);
    o->set_provider(i.Provider);
    o->set_kind(i.Kind);
    o->set_status(i.Status);
    o->set_source_revision(i.SourceRevision);
    fillQuestions(i.Questions, o->mutable_questions());
    fillCapabilities(i.Capabilities, o->mutable_capabilities());
    // The plan stays unset: the single-interaction answer has never carried it.
  }
  return out;
}

wire::DravikPendingInteractionCollection wireDravikPendingInteractionCollection(
    const dv1::PendingInteractionCollection& c) {
  wire::DravikPendingInteractionCollection out;
  out.set_schema_version(c.SchemaVersion);
  out.set_session_ref(c.SessionRef);
  out.set_change_token(c.ChangeToken);
  fillCoverage(c.Coverage, out.mutable_coverage());
  fillList(c.Interactions, out.mutable_interactions(),
           [](const dv1::PendingInteractionItem& i, wire::DravikPendingInteractionItem* o) {
             o->set_interaction_id(i.InteractionID);
             o->set_runtime_id(i.RuntimeID);
             o->set_native_call_id(i.NativeCallID);
             o->set_provider(i.Provider);
             o->set_kind(i.Kind);
             o->set_status(i.Status);
             o->set_source_revision(i.SourceRevision);
             fillQuestions(i.Questions, o->mutable_questions());
             fillCapabilities(i.Capabilities, o->mutable_capabilities());
           });
  out.set_truncated(c.Truncated);
  return out;
}

wire::DravikPendingInteractionItemV2 wireDravikPendingItemV2(const dv1::PendingInteractionItemV2& item) {
  wire::DravikPendingInteractionItemV2 out;
  fillItemV2(item, &out);
  return out;
}

wire::DravikPendingInteractionCollectionV2 wireDravikPendingInteractionCollectionV2(
    const dv1::PendingInteractionCollectionV2& c) {
  wire::DravikPendingInteractionCollectionV2 out;
  out.set_schema_version(c.SchemaVersion);
  out.set_session_ref(c.SessionRef);
  out.set_change_token(c.ChangeToken);
  out.set_state_version(c.StateVersion);
  fillCoverage(c.Coverage, out.mutable_coverage());
  fillList(c.Interactions, out.mutable_interactions(), fillItemV2);
  out.set_truncated(c.Truncated);
  return out;
}

void wireDravikToolPresentation(const dv1::ToolPresentation& p, wire::DravikToolPresentation* out) {
  out->set_category(p.Category);
  out->set_display_name(display(p.DisplayName));
  out->set_target(display(p.Target));
  if (p.ReadLineCount) out->set_read_line_count(*p.ReadLineCount);
  fillList(p.Files, out->mutable_files(), [](const dv1::ToolFileChange& f, wire::DravikToolFileChange* o) {
    o->set_path(display(f.Path));
    o->set_unified_diff(display(f.UnifiedDiff));
  });
  fillList(p.Questions, out->mutable_questions(), [](const dv1::ToolQuestion& q, wire::DravikToolQuestion* o) {
    o->set_header(display(q.Header));
    o->set_question(display(q.Question));
    o->set_answer(display(q.Answer));
    o->set_id(display(q.ID));
  });
  out->set_question_status(p.QuestionStatus);
  out->set_permission_request(p.PermissionRequest);
}

wire::DravikTranscriptReadPage wireDravikTranscriptPage(const dv1::TranscriptReadPage& p) {
  wire::DravikTranscriptReadPage out;
  fillPage(p, &out);
  return out;
}

wire::DravikTranscriptReadOutcome wireDravikTranscriptOutcome(const dravik2::TranscriptReadOutcome& o) {
  wire::DravikTranscriptReadOutcome out;
  if (o.Page) {
    fillPage(*o.Page, out.mutable_page());
  } else if (o.Resync) {
    auto* r = out.mutable_resync();
    r->set_schema_version(o.Resync->SchemaVersion);
    r->set_session_ref(o.Resync->SessionRef);
    r->set_reason(o.Resync->Reason);
    r->set_current_snapshot_token(o.Resync->CurrentSnapshotToken);
    r->set_current_change_token(o.Resync->CurrentChangeToken);
  }
  return out;
}

}  // namespace corvanta::httpapi::v2::detail
