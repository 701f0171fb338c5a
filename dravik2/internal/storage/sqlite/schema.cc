// The schema's steps. Their texts are the file format: the step digests
// stored in every file cover each byte, white space included, so a released
// text never changes. Tabs and line feeds are written as escapes so that no
// editor or formatter can turn them into something else.
#include "dravik2/internal/storage/sqlite/store.h"

namespace dravik2::storage::sqlite::detail {

const std::vector<migration>& migrations() {
  // Never destroyed: read by any thread until the process ends.
  static const auto* steps = new std::vector<migration>{
    // 1
    {
      1,
      "lifecycle_identity",
      {
        "CREATE TABLE schema_migrations (\n"
        "\t\t\t\tversion INTEGER PRIMARY KEY CHECK(version > 0),\n"
        "\t\t\t\tname TEXT NOT NULL UNIQUE,\n"
        "\t\t\t\tdigest BLOB NOT NULL CHECK(length(digest) = 32),\n"
        "\t\t\t\tapplied_at_unix_ms INTEGER NOT NULL CHECK(applied_at_unix_ms >= 0)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE origin_servers (\n"
        "\t\t\t\torigin_id INTEGER PRIMARY KEY,\n"
        "\t\t\t\torigin_server_id TEXT NOT NULL UNIQUE\n"
        "\t\t\t\t\tCHECK(length(CAST(origin_server_id AS BLOB)) BETWEEN 1 AND 128)\n"
        "\t\t\t\t\tCHECK(origin_server_id NOT GLOB '*[^-A-Za-z0-9._~]*'),\n"
        "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE local_server_identity (\n"
        "\t\t\t\tsingleton INTEGER PRIMARY KEY CHECK(singleton = 1),\n"
        "\t\t\t\torigin_id INTEGER NOT NULL UNIQUE\n"
        "\t\t\t\t\tREFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
        "\t\t\t\tcatalog_authority_id TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(catalog_authority_id AS BLOB)) = 22)\n"
        "\t\t\t\t\tCHECK(catalog_authority_id NOT GLOB '*[^-A-Za-z0-9_]*'),\n"
        "\t\t\t\tauthority_public_key BLOB NOT NULL CHECK(length(authority_public_key) = 32),\n"
        "\t\t\t\tauthority_key_fingerprint TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(authority_key_fingerprint AS BLOB)) = 43)\n"
        "\t\t\t\t\tCHECK(authority_key_fingerprint NOT GLOB '*[^-A-Za-z0-9_]*'),\n"
        "\t\t\t\tinitialized_at_unix_ms INTEGER NOT NULL CHECK(initialized_at_unix_ms >= 0)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE authority_activations (\n"
        "\t\t\t\tactivation_id INTEGER PRIMARY KEY,\n"
        "\t\t\t\torigin_id INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
        "\t\t\t\tstartup_epoch INTEGER NOT NULL CHECK(startup_epoch > 0),\n"
        "\t\t\t\twriter_incarnation_id TEXT NOT NULL UNIQUE\n"
        "\t\t\t\t\tCHECK(length(CAST(writer_incarnation_id AS BLOB)) = 22)\n"
        "\t\t\t\t\tCHECK(writer_incarnation_id NOT GLOB '*[^-A-Za-z0-9_]*'),\n"
        "\t\t\t\tactivated_at_rfc3339 TEXT NOT NULL,\n"
        "\t\t\t\tdeactivated_at_rfc3339 TEXT,\n"
        "\t\t\t\tclose_reason TEXT,\n"
        "\t\t\t\t\tauthority_signature BLOB NOT NULL CHECK(length(authority_signature) = 64),\n"
        "\t\t\t\t\tUNIQUE(origin_id, startup_epoch),\n"
        "\t\t\t\t\tCHECK((deactivated_at_rfc3339 IS NULL) = (close_reason IS NULL)),\n"
        "\t\t\t\t\tCHECK(close_reason IS NULL OR close_reason = 'superseded')\n"
        "\t\t\t) STRICT",
        "CREATE UNIQUE INDEX authority_activations_one_current\n"
        "\t\t\t\tON authority_activations(origin_id)\n"
        "\t\t\t\tWHERE deactivated_at_rfc3339 IS NULL",
        "CREATE TABLE security_ledger_checkpoint (\n"
        "\t\t\t\tsingleton INTEGER PRIMARY KEY CHECK(singleton = 1),\n"
        "\t\t\t\tepoch INTEGER NOT NULL CHECK(epoch > 0),\n"
        "\t\t\t\thead_hash BLOB NOT NULL CHECK(length(head_hash) = 32),\n"
        "\t\t\t\tapplied_at_unix_ms INTEGER NOT NULL CHECK(applied_at_unix_ms >= 0)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE privacy_ledger_checkpoint (\n"
        "\t\t\t\t\tsingleton INTEGER PRIMARY KEY CHECK(singleton = 1),\n"
        "\t\t\t\t\tepoch INTEGER NOT NULL CHECK(epoch > 0),\n"
        "\t\t\t\t\thead_hash BLOB NOT NULL CHECK(length(head_hash) = 32),\n"
        "\t\t\t\t\tapplied_at_unix_ms INTEGER NOT NULL CHECK(applied_at_unix_ms >= 0)\n"
        "\t\t\t\t) STRICT",
        "CREATE TABLE deletion_fences (\n"
        "\t\t\t\t\tdeletion_fence_id INTEGER PRIMARY KEY,\n"
        "\t\t\t\t\torigin_id INTEGER NOT NULL\n"
        "\t\t\t\t\t\tREFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
        "\t\t\t\t\tprivacy_epoch INTEGER NOT NULL CHECK(privacy_epoch > 0),\n"
        "\t\t\t\t\tsubject_key_version INTEGER NOT NULL CHECK(subject_key_version > 0),\n"
        "\t\t\t\t\tsubject_hash BLOB NOT NULL CHECK(length(subject_hash) = 32),\n"
        "\t\t\t\t\toperation_id TEXT NOT NULL\n"
        "\t\t\t\t\t\tCHECK(length(CAST(operation_id AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\t\tapplied_at_unix_ms INTEGER NOT NULL CHECK(applied_at_unix_ms >= 0),\n"
        "\t\t\t\t\tUNIQUE(origin_id, privacy_epoch),\n"
        "\t\t\t\t\tUNIQUE(origin_id, operation_id)\n"
        "\t\t\t\t) STRICT",
        "CREATE TABLE purge_progress (\n"
        "\t\t\t\t\tdeletion_fence_id INTEGER PRIMARY KEY\n"
        "\t\t\t\t\t\tREFERENCES deletion_fences(deletion_fence_id) ON DELETE RESTRICT,\n"
        "\t\t\t\t\traw_complete INTEGER NOT NULL DEFAULT 0 CHECK(raw_complete IN (0, 1)),\n"
        "\t\t\t\t\tprojection_complete INTEGER NOT NULL DEFAULT 0 CHECK(projection_complete IN (0, 1)),\n"
        "\t\t\t\t\tspool_complete INTEGER NOT NULL DEFAULT 0 CHECK(spool_complete IN (0, 1)),\n"
        "\t\t\t\t\tindex_complete INTEGER NOT NULL DEFAULT 0 CHECK(index_complete IN (0, 1)),\n"
        "\t\t\t\t\tupdated_at_unix_ms INTEGER NOT NULL CHECK(updated_at_unix_ms >= 0)\n"
        "\t\t\t\t) STRICT",
      },
      {},
    },
    // 2
    {
      2,
      "durable_raw_ingest",
      {
        "CREATE TABLE provider_instances (\n"
        "\t\t\t\tprovider_instance_pk INTEGER PRIMARY KEY,\n"
        "\t\t\t\torigin_id INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
        "\t\t\t\tprovider_instance_id TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(provider_instance_id AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tagent_kind TEXT NOT NULL CHECK(agent_kind IN ('claude', 'codex', 'opencode')),\n"
        "\t\t\t\tscope_handle TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(scope_handle AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0),\n"
        "\t\t\t\tUNIQUE(origin_id, provider_instance_id),\n"
        "\t\t\t\tUNIQUE(origin_id, agent_kind, scope_handle)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE source_streams (\n"
        "\t\t\t\tsource_stream_pk INTEGER PRIMARY KEY,\n"
        "\t\t\t\tprovider_instance_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES provider_instances(provider_instance_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tsource_kind TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(source_kind AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tsource_version TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(source_version AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tgeneration INTEGER NOT NULL CHECK(generation > 0),\n"
        "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0),\n"
        "\t\t\t\tUNIQUE(provider_instance_pk, source_kind, source_version, generation)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE raw_observations (\n"
        "\t\t\t\tingest_seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "\t\t\t\tsource_stream_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES source_streams(source_stream_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tdelivery_id TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(delivery_id AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tenvelope_json BLOB NOT NULL CHECK(length(envelope_json) BETWEEN 1 AND 1064960),\n"
        "\t\t\t\tenvelope_hash BLOB NOT NULL CHECK(length(envelope_hash) = 32),\n"
        "\t\t\t\tpayload_hash BLOB NOT NULL CHECK(length(payload_hash) = 32),\n"
        "\t\t\t\tobserved_at_unix_ms INTEGER NOT NULL CHECK(observed_at_unix_ms >= 0),\n"
        "\t\t\t\tsource_order TEXT\n"
        "\t\t\t\t\tCHECK(source_order IS NULL OR length(CAST(source_order AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tcommitted_at_unix_ms INTEGER NOT NULL CHECK(committed_at_unix_ms >= 0),\n"
        "\t\t\t\tUNIQUE(source_stream_pk, delivery_id)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE delivery_tombstones (\n"
        "\t\t\t\tsource_stream_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES source_streams(source_stream_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tdelivery_id TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(delivery_id AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tenvelope_hash BLOB NOT NULL CHECK(length(envelope_hash) = 32),\n"
        "\t\t\t\tfirst_ingest_seq INTEGER NOT NULL UNIQUE CHECK(first_ingest_seq > 0),\n"
        "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0),\n"
        "\t\t\t\tPRIMARY KEY(source_stream_pk, delivery_id)\n"
        "\t\t\t) STRICT",
      },
      {},
    },
    // 3
    {
      3,
      "core_projection_catalog",
      {
        "CREATE TABLE projection_manifests (\n"
        "\t\t\t\tprojection_manifest_pk INTEGER PRIMARY KEY,\n"
        "\t\t\t\tprojector_name TEXT NOT NULL CHECK(length(CAST(projector_name AS BLOB)) BETWEEN 1 AND 128),\n"
        "\t\t\t\tschema_version INTEGER NOT NULL CHECK(schema_version > 0),\n"
        "\t\t\t\tpolicy_version INTEGER NOT NULL CHECK(policy_version > 0),\n"
        "\t\t\t\tprojection_generation INTEGER NOT NULL CHECK(projection_generation > 0),\n"
        "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0),\n"
        "\t\t\t\tUNIQUE(projector_name, schema_version, policy_version, projection_generation)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE projection_manifest_current (\n"
        "\t\t\t\tsingleton INTEGER PRIMARY KEY CHECK(singleton = 1),\n"
        "\t\t\t\tprojection_manifest_pk INTEGER NOT NULL UNIQUE\n"
        "\t\t\t\t\tREFERENCES projection_manifests(projection_manifest_pk) ON DELETE RESTRICT\n"
        "\t\t\t) STRICT",
        "CREATE TABLE projection_frontiers (\n"
        "\t\t\t\tprojection_manifest_pk INTEGER PRIMARY KEY\n"
        "\t\t\t\t\tREFERENCES projection_manifests(projection_manifest_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tlast_ingest_seq INTEGER NOT NULL CHECK(last_ingest_seq >= 0),\n"
        "\t\t\t\tupdated_at_unix_ms INTEGER NOT NULL CHECK(updated_at_unix_ms >= 0)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE projector_applications (\n"
        "\t\t\t\tprojection_manifest_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES projection_manifests(projection_manifest_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tingest_seq INTEGER NOT NULL CHECK(ingest_seq > 0),\n"
        "\t\t\t\tdisposition TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(disposition IN ('normalized', 'raw_only', 'unsupported_version', 'quarantined')),\n"
        "\t\t\t\tfact_count INTEGER NOT NULL CHECK(fact_count >= 0),\n"
        "\t\t\t\tapplied_at_unix_ms INTEGER NOT NULL CHECK(applied_at_unix_ms >= 0),\n"
        "\t\t\t\tPRIMARY KEY(projection_manifest_pk, ingest_seq)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE agent_sessions (\n"
        "\t\t\t\tagent_session_pk INTEGER PRIMARY KEY,\n"
        "\t\t\t\torigin_id INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
        "\t\t\t\tagent_kind TEXT NOT NULL CHECK(agent_kind IN ('claude', 'codex', 'opencode')),\n"
        "\t\t\t\tagent_session_id TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(agent_session_id AS BLOB)) BETWEEN 1 AND 4096),\n"
        "\t\t\t\tglobal_session_id TEXT NOT NULL UNIQUE\n"
        "\t\t\t\t\tCHECK(length(CAST(global_session_id AS BLOB)) BETWEEN 1 AND 4234),\n"
        "\t\t\t\ttitle TEXT NOT NULL DEFAULT '' CHECK(length(CAST(title AS BLOB)) <= 1024),\n"
        "\t\t\t\tcwd_summary TEXT NOT NULL DEFAULT '' CHECK(length(CAST(cwd_summary AS BLOB)) <= 2048),\n"
        "\t\t\t\tmetadata_observed_at_unix_ms INTEGER NOT NULL CHECK(metadata_observed_at_unix_ms >= 0),\n"
        "\t\t\t\tfirst_observed_at_unix_ms INTEGER NOT NULL CHECK(first_observed_at_unix_ms >= 0),\n"
        "\t\t\t\tlast_activity_at_unix_ms INTEGER NOT NULL CHECK(last_activity_at_unix_ms >= 0),\n"
        "\t\t\t\tidentity_revision INTEGER NOT NULL DEFAULT 1 CHECK(identity_revision > 0),\n"
        "\t\t\t\tmessage_projection_version TEXT NOT NULL DEFAULT 'none',\n"
        "\t\t\t\tUNIQUE(agent_kind, origin_id, agent_session_id)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE state_evidence (\n"
        "\t\t\t\tstate_evidence_pk INTEGER PRIMARY KEY,\n"
        "\t\t\t\tagent_session_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES agent_sessions(agent_session_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tprojection_manifest_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES projection_manifests(projection_manifest_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tingest_seq INTEGER NOT NULL CHECK(ingest_seq > 0),\n"
        "\t\t\t\tfact_index INTEGER NOT NULL CHECK(fact_index >= 0),\n"
        "\t\t\t\tevidence_scope TEXT NOT NULL CHECK(length(CAST(evidence_scope AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tevidence_class TEXT NOT NULL CHECK(evidence_class IN ('direct_current', 'direct_boundary', 'derived')),\n"
        "\t\t\t\tcausal_order_known INTEGER NOT NULL CHECK(causal_order_known IN (0, 1)),\n"
        "\t\t\t\tobserved_at_unix_ms INTEGER NOT NULL CHECK(observed_at_unix_ms >= 0),\n"
        "\t\t\t\tvalid_until_unix_ms INTEGER NOT NULL CHECK(valid_until_unix_ms > observed_at_unix_ms),\n"
        "\t\t\t\tworking INTEGER NOT NULL CHECK(working IN (0, 1)),\n"
        "\t\t\t\tneeds_user INTEGER NOT NULL CHECK(needs_user IN (0, 1)),\n"
        "\t\t\t\tidle INTEGER NOT NULL CHECK(idle IN (0, 1)),\n"
        "\t\t\t\tsleeping INTEGER NOT NULL CHECK(sleeping IN (0, 1)),\n"
        "\t\t\t\twait_reasons_json BLOB NOT NULL,\n"
        "\t\t\t\tunattributed INTEGER NOT NULL CHECK(unattributed IN (0, 1)),\n"
        "\t\t\t\tactive INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0, 1)),\n"
        "\t\t\t\texpired INTEGER NOT NULL DEFAULT 0 CHECK(expired IN (0, 1)),\n"
        "\t\t\t\tUNIQUE(projection_manifest_pk, ingest_seq, fact_index)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE session_state_current (\n"
        "\t\t\t\tagent_session_pk INTEGER PRIMARY KEY\n"
        "\t\t\t\t\tREFERENCES agent_sessions(agent_session_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tstate_version INTEGER NOT NULL CHECK(state_version > 0),\n"
        "\t\t\t\tworking INTEGER NOT NULL CHECK(working IN (0, 1)),\n"
        "\t\t\t\tneeds_user INTEGER NOT NULL CHECK(needs_user IN (0, 1)),\n"
        "\t\t\t\tidle INTEGER NOT NULL CHECK(idle IN (0, 1)),\n"
        "\t\t\t\tsleeping INTEGER NOT NULL CHECK(sleeping IN (0, 1)),\n"
        "\t\t\t\twait_reasons_json BLOB NOT NULL,\n"
        "\t\t\t\tunattributed INTEGER NOT NULL CHECK(unattributed IN (0, 1)),\n"
        "\t\t\t\tfreshness TEXT NOT NULL CHECK(freshness IN ('fresh', 'stale', 'unknown')),\n"
        "\t\t\t\tevidence_class TEXT NOT NULL CHECK(evidence_class IN ('direct_current', 'direct_boundary', 'derived', 'unknown')),\n"
        "\t\t\t\truntime_coverage TEXT NOT NULL CHECK(runtime_coverage IN ('complete', 'partial', 'unknown')),\n"
        "\t\t\t\tupdated_at_unix_ms INTEGER NOT NULL CHECK(updated_at_unix_ms >= 0)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE catalog_meta (\n"
        "\t\t\t\tsingleton INTEGER PRIMARY KEY CHECK(singleton = 1),\n"
        "\t\t\t\tcurrent_change_seq INTEGER NOT NULL CHECK(current_change_seq >= 0)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE session_catalog_versions (\n"
        "\t\t\t\tsession_catalog_version_pk INTEGER PRIMARY KEY,\n"
        "\t\t\t\tagent_session_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES agent_sessions(agent_session_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tvalid_from_seq INTEGER NOT NULL CHECK(valid_from_seq > 0),\n"
        "\t\t\t\tvalid_to_seq INTEGER CHECK(valid_to_seq IS NULL OR valid_to_seq > valid_from_seq),\n"
        "\t\t\t\ttitle TEXT NOT NULL CHECK(length(CAST(title AS BLOB)) <= 1024),\n"
        "\t\t\t\tcwd_summary TEXT NOT NULL CHECK(length(CAST(cwd_summary AS BLOB)) <= 2048),\n"
        "\t\t\t\tlast_activity_at_unix_ms INTEGER NOT NULL CHECK(last_activity_at_unix_ms >= 0),\n"
        "\t\t\t\tidentity_revision INTEGER NOT NULL CHECK(identity_revision > 0),\n"
        "\t\t\t\tstate_version INTEGER NOT NULL CHECK(state_version > 0),\n"
        "\t\t\t\tstate_freshness TEXT NOT NULL CHECK(state_freshness IN ('fresh', 'stale', 'unknown')),\n"
        "\t\t\t\tmessage_projection_version TEXT NOT NULL,\n"
        "\t\t\t\tUNIQUE(agent_session_pk, valid_from_seq)\n"
        "\t\t\t) STRICT",
        "CREATE UNIQUE INDEX session_catalog_one_current\n"
        "\t\t\t\tON session_catalog_versions(agent_session_pk) WHERE valid_to_seq IS NULL",
        "CREATE INDEX session_catalog_browse\n"
        "\t\t\t\tON session_catalog_versions(valid_from_seq, valid_to_seq, last_activity_at_unix_ms, agent_session_pk)",
      },
      {},
    },
    // 4
    {
      4,
      "transcript_projection",
      {
        "CREATE TABLE transcript_session_meta (\n"
        "\t\t\t\tagent_session_pk INTEGER PRIMARY KEY\n"
        "\t\t\t\t\tREFERENCES agent_sessions(agent_session_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tprojection_generation INTEGER NOT NULL CHECK(projection_generation > 0),\n"
        "\t\t\t\tcurrent_change_seq INTEGER NOT NULL DEFAULT 0 CHECK(current_change_seq >= 0),\n"
        "\t\t\t\tlineage_epoch INTEGER NOT NULL DEFAULT 1 CHECK(lineage_epoch > 0),\n"
        "\t\t\t\tprivacy_epoch INTEGER NOT NULL DEFAULT 1 CHECK(privacy_epoch > 0),\n"
        "\t\t\t\tretention_epoch INTEGER NOT NULL DEFAULT 1 CHECK(retention_epoch > 0)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE transcript_items (\n"
        "\t\t\t\ttranscript_item_pk INTEGER PRIMARY KEY,\n"
        "\t\t\t\tagent_session_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES agent_sessions(agent_session_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\titem_id TEXT NOT NULL UNIQUE\n"
        "\t\t\t\t\tCHECK(length(CAST(item_id AS BLOB)) BETWEEN 8 AND 128),\n"
        "\t\t\t\tcanonical_item_pk INTEGER\n"
        "\t\t\t\t\tREFERENCES transcript_items(transcript_item_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tfirst_visible_seq INTEGER NOT NULL DEFAULT 0 CHECK(first_visible_seq >= 0),\n"
        "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0),\n"
        "\t\t\t\tCHECK(canonical_item_pk IS NULL OR canonical_item_pk > 0)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE transcript_claims (\n"
        "\t\t\t\tagent_session_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES agent_sessions(agent_session_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tclaim_scope TEXT NOT NULL CHECK(length(CAST(claim_scope AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tclaim_value TEXT NOT NULL CHECK(length(CAST(claim_value AS BLOB)) BETWEEN 1 AND 4096),\n"
        "\t\t\t\ttranscript_item_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES transcript_items(transcript_item_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tcreated_ingest_seq INTEGER NOT NULL CHECK(created_ingest_seq > 0),\n"
        "\t\t\t\tPRIMARY KEY(agent_session_pk, claim_scope, claim_value)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE transcript_item_sources (\n"
        "\t\t\t\ttranscript_item_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES transcript_items(transcript_item_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tsource_kind TEXT NOT NULL CHECK(length(CAST(source_kind AS BLOB)) BETWEEN 1 AND 64),\n"
        "\t\t\t\tPRIMARY KEY(transcript_item_pk, source_kind)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE transcript_revisions (\n"
        "\t\t\t\ttranscript_revision_pk INTEGER PRIMARY KEY,\n"
        "\t\t\t\ttranscript_item_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES transcript_items(transcript_item_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\trevision INTEGER NOT NULL CHECK(revision > 0),\n"
        "\t\t\t\titem_kind TEXT NOT NULL CHECK(item_kind IN (\n"
        "\t\t\t\t\t'user', 'assistant', 'tool_call', 'tool_result', 'permission', 'question',\n"
        "\t\t\t\t\t'elicitation', 'system', 'error', 'unknown'\n"
        "\t\t\t\t)),\n"
        "\t\t\t\trole TEXT NOT NULL CHECK(role IN ('', 'user', 'assistant', 'system', 'tool')),\n"
        "\t\t\t\tcontent_blocks_json BLOB NOT NULL,\n"
        "\t\t\t\tcontent_hash BLOB NOT NULL CHECK(length(content_hash) = 32),\n"
        "\t\t\t\tprovisional INTEGER NOT NULL CHECK(provisional IN (0, 1)),\n"
        "\t\t\t\tpresentation_at_unix_ms INTEGER NOT NULL CHECK(presentation_at_unix_ms >= 0),\n"
        "\t\t\t\tcreated_ingest_seq INTEGER NOT NULL CHECK(created_ingest_seq > 0),\n"
        "\t\t\t\tcreated_fact_index INTEGER NOT NULL CHECK(created_fact_index >= 0),\n"
        "\t\t\t\tUNIQUE(transcript_item_pk, revision),\n"
        "\t\t\t\tUNIQUE(transcript_item_pk, content_hash)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE transcript_alias_edges (\n"
        "\t\t\t\talias_item_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES transcript_items(transcript_item_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tcanonical_item_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES transcript_items(transcript_item_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tactivated_change_seq INTEGER NOT NULL CHECK(activated_change_seq > 0),\n"
        "\t\t\t\tevidence_ingest_seq INTEGER NOT NULL CHECK(evidence_ingest_seq > 0),\n"
        "\t\t\t\tevidence_fact_index INTEGER NOT NULL CHECK(evidence_fact_index >= 0),\n"
        "\t\t\t\tPRIMARY KEY(alias_item_pk, activated_change_seq),\n"
        "\t\t\t\tCHECK(alias_item_pk <> canonical_item_pk)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE transcript_view_versions (\n"
        "\t\t\t\ttranscript_view_version_pk INTEGER PRIMARY KEY,\n"
        "\t\t\t\tagent_session_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES agent_sessions(agent_session_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tcanonical_item_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES transcript_items(transcript_item_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\ttranscript_revision_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES transcript_revisions(transcript_revision_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tview_revision INTEGER NOT NULL CHECK(view_revision > 0),\n"
        "\t\t\t\tvalid_from_seq INTEGER NOT NULL CHECK(valid_from_seq > 0),\n"
        "\t\t\t\tvalid_to_seq INTEGER CHECK(valid_to_seq IS NULL OR valid_to_seq > valid_from_seq),\n"
        "\t\t\t\tpresentation_at_unix_ms INTEGER NOT NULL CHECK(presentation_at_unix_ms >= 0),\n"
        "\t\t\t\tpresentation_ingest_seq INTEGER NOT NULL CHECK(presentation_ingest_seq > 0),\n"
        "\t\t\t\tpresentation_fact_index INTEGER NOT NULL CHECK(presentation_fact_index >= 0),\n"
        "\t\t\t\tsource_kinds_json BLOB NOT NULL,\n"
        "\t\t\t\tUNIQUE(canonical_item_pk, valid_from_seq)\n"
        "\t\t\t) STRICT",
        "CREATE UNIQUE INDEX transcript_view_one_current\n"
        "\t\t\t\tON transcript_view_versions(canonical_item_pk) WHERE valid_to_seq IS NULL",
        "CREATE INDEX transcript_view_browse\n"
        "\t\t\t\tON transcript_view_versions(agent_session_pk, valid_from_seq, valid_to_seq,\n"
        "\t\t\t\tpresentation_at_unix_ms, presentation_ingest_seq, presentation_fact_index, canonical_item_pk)",
        "CREATE TABLE transcript_changes (\n"
        "\t\t\t\tagent_session_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES agent_sessions(agent_session_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tchange_seq INTEGER NOT NULL CHECK(change_seq > 0),\n"
        "\t\t\t\tchange_kind TEXT NOT NULL CHECK(change_kind IN ('visible', 'revision', 'alias')),\n"
        "\t\t\t\tcanonical_item_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES transcript_items(transcript_item_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tchanged_at_unix_ms INTEGER NOT NULL CHECK(changed_at_unix_ms >= 0),\n"
        "\t\t\t\tPRIMARY KEY(agent_session_pk, change_seq)\n"
        "\t\t\t) STRICT",
      },
      {},
    },
    // 5
    {
      5,
      "file_source_generations",
      {
        "CREATE TABLE file_source_generations (\n"
        "\t\t\t\tprovider_instance_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES provider_instances(provider_instance_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tsource_kind TEXT NOT NULL CHECK(source_kind = 'claude_transcript'),\n"
        "\t\t\t\tstream_id TEXT NOT NULL CHECK(length(CAST(stream_id AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tgeneration INTEGER NOT NULL CHECK(generation > 0),\n"
        "\t\t\t\tsource_stream_pk INTEGER NOT NULL UNIQUE\n"
        "\t\t\t\t\tREFERENCES source_streams(source_stream_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tfile_identity TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(file_identity AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0),\n"
        "\t\t\t\tPRIMARY KEY(provider_instance_pk, source_kind, stream_id, generation)\n"
        "\t\t\t) STRICT",
        "CREATE TABLE file_source_checkpoints (\n"
        "\t\t\t\tprovider_instance_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES provider_instances(provider_instance_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tsource_kind TEXT NOT NULL CHECK(source_kind = 'claude_transcript'),\n"
        "\t\t\t\tstream_id TEXT NOT NULL CHECK(length(CAST(stream_id AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tsource_version TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(source_version AS BLOB)) BETWEEN 1 AND 128),\n"
        "\t\t\t\tgeneration INTEGER NOT NULL CHECK(generation > 0),\n"
        "\t\t\t\tfile_identity TEXT NOT NULL\n"
        "\t\t\t\t\tCHECK(length(CAST(file_identity AS BLOB)) BETWEEN 1 AND 256),\n"
        "\t\t\t\tcommitted_offset INTEGER NOT NULL CHECK(committed_offset >= 0),\n"
        "\t\t\t\tprefix_hash BLOB NOT NULL CHECK(length(prefix_hash) = 32),\n"
        "\t\t\t\tupdated_at_unix_ms INTEGER NOT NULL CHECK(updated_at_unix_ms >= 0),\n"
        "\t\t\t\tPRIMARY KEY(provider_instance_pk, source_kind, stream_id),\n"
        "\t\t\t\tFOREIGN KEY(provider_instance_pk, source_kind, stream_id, generation)\n"
        "\t\t\t\t\tREFERENCES file_source_generations(\n"
        "\t\t\t\t\t\tprovider_instance_pk, source_kind, stream_id, generation\n"
        "\t\t\t\t\t) ON DELETE RESTRICT\n"
        "\t\t\t) STRICT",
        "CREATE TABLE file_source_positions (\n"
        "\t\t\t\tsource_stream_pk INTEGER NOT NULL\n"
        "\t\t\t\t\tREFERENCES source_streams(source_stream_pk) ON DELETE RESTRICT,\n"
        "\t\t\t\tsource_offset INTEGER NOT NULL CHECK(source_offset >= 0),\n"
        "\t\t\t\tsource_end_offset INTEGER NOT NULL CHECK(source_end_offset > source_offset),\n"
        "\t\t\t\tpayload_hash BLOB NOT NULL CHECK(length(payload_hash) = 32),\n"
        "\t\t\t\tingest_seq INTEGER NOT NULL UNIQUE CHECK(ingest_seq > 0)\n"
        "\t\t\t\t\tREFERENCES raw_observations(ingest_seq) ON DELETE RESTRICT,\n"
        "\t\t\t\tPRIMARY KEY(source_stream_pk, source_offset)\n"
        "\t\t\t) STRICT",
        "CREATE INDEX file_source_checkpoint_inventory\n"
        "\t\t\t\tON file_source_checkpoints(provider_instance_pk, source_kind, stream_id)",
      },
      {},
    },
    // 6
    {
      6,
      "grok_agent_kind",
      {},
      {
        {"provider_instances",
         "CREATE TABLE provider_instances (\n"
         "\t\t\t\tprovider_instance_pk INTEGER PRIMARY KEY,\n"
         "\t\t\t\torigin_id INTEGER NOT NULL REFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
         "\t\t\t\tprovider_instance_id TEXT NOT NULL CHECK(length(CAST(provider_instance_id AS BLOB)) BETWEEN 1 AND 256),\n"
         "\t\t\t\tagent_kind TEXT NOT NULL CHECK(agent_kind IN ('claude', 'codex', 'opencode', 'grok')),\n"
         "\t\t\t\tscope_handle TEXT NOT NULL CHECK(length(CAST(scope_handle AS BLOB)) BETWEEN 1 AND 256),\n"
         "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0),\n"
         "\t\t\t\tUNIQUE(origin_id, provider_instance_id),\n"
         "\t\t\t\tUNIQUE(origin_id, agent_kind, scope_handle)\n"
         "\t\t\t) STRICT"},
        {"agent_sessions",
         "CREATE TABLE agent_sessions (\n"
         "\t\t\t\tagent_session_pk INTEGER PRIMARY KEY,\n"
         "\t\t\t\torigin_id INTEGER NOT NULL REFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
         "\t\t\t\tagent_kind TEXT NOT NULL CHECK(agent_kind IN ('claude', 'codex', 'opencode', 'grok')),\n"
         "\t\t\t\tagent_session_id TEXT NOT NULL CHECK(length(CAST(agent_session_id AS BLOB)) BETWEEN 1 AND 4096),\n"
         "\t\t\t\tglobal_session_id TEXT NOT NULL UNIQUE CHECK(length(CAST(global_session_id AS BLOB)) BETWEEN 1 AND 4234),\n"
         "\t\t\t\ttitle TEXT NOT NULL DEFAULT '' CHECK(length(CAST(title AS BLOB)) <= 1024),\n"
         "\t\t\t\tcwd_summary TEXT NOT NULL DEFAULT '' CHECK(length(CAST(cwd_summary AS BLOB)) <= 2048),\n"
         "\t\t\t\tmetadata_observed_at_unix_ms INTEGER NOT NULL CHECK(metadata_observed_at_unix_ms >= 0),\n"
         "\t\t\t\tfirst_observed_at_unix_ms INTEGER NOT NULL CHECK(first_observed_at_unix_ms >= 0),\n"
         "\t\t\t\tlast_activity_at_unix_ms INTEGER NOT NULL CHECK(last_activity_at_unix_ms >= 0),\n"
         "\t\t\t\tidentity_revision INTEGER NOT NULL DEFAULT 1 CHECK(identity_revision > 0),\n"
         "\t\t\t\tmessage_projection_version TEXT NOT NULL DEFAULT 'none',\n"
         "\t\t\t\tUNIQUE(agent_kind, origin_id, agent_session_id)\n"
         "\t\t\t) STRICT"},
      },
    },
    // 7
    {
      7,
      "pi_cursor_agent_kind",
      {},
      {
        {"provider_instances",
         "CREATE TABLE provider_instances (\n"
         "\t\t\t\tprovider_instance_pk INTEGER PRIMARY KEY,\n"
         "\t\t\t\torigin_id INTEGER NOT NULL REFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
         "\t\t\t\tprovider_instance_id TEXT NOT NULL CHECK(length(CAST(provider_instance_id AS BLOB)) BETWEEN 1 AND 256),\n"
         "\t\t\t\tagent_kind TEXT NOT NULL CHECK(agent_kind IN ('claude', 'codex', 'opencode', 'grok', 'pi', 'cursor')),\n"
         "\t\t\t\tscope_handle TEXT NOT NULL CHECK(length(CAST(scope_handle AS BLOB)) BETWEEN 1 AND 256),\n"
         "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0),\n"
         "\t\t\t\tUNIQUE(origin_id, provider_instance_id),\n"
         "\t\t\t\tUNIQUE(origin_id, agent_kind, scope_handle)\n"
         "\t\t\t) STRICT"},
        {"agent_sessions",
         "CREATE TABLE agent_sessions (\n"
         "\t\t\t\tagent_session_pk INTEGER PRIMARY KEY,\n"
         "\t\t\t\torigin_id INTEGER NOT NULL REFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
         "\t\t\t\tagent_kind TEXT NOT NULL CHECK(agent_kind IN ('claude', 'codex', 'opencode', 'grok', 'pi', 'cursor')),\n"
         "\t\t\t\tagent_session_id TEXT NOT NULL CHECK(length(CAST(agent_session_id AS BLOB)) BETWEEN 1 AND 4096),\n"
         "\t\t\t\tglobal_session_id TEXT NOT NULL UNIQUE CHECK(length(CAST(global_session_id AS BLOB)) BETWEEN 1 AND 4234),\n"
         "\t\t\t\ttitle TEXT NOT NULL DEFAULT '' CHECK(length(CAST(title AS BLOB)) <= 1024),\n"
         "\t\t\t\tcwd_summary TEXT NOT NULL DEFAULT '' CHECK(length(CAST(cwd_summary AS BLOB)) <= 2048),\n"
         "\t\t\t\tmetadata_observed_at_unix_ms INTEGER NOT NULL CHECK(metadata_observed_at_unix_ms >= 0),\n"
         "\t\t\t\tfirst_observed_at_unix_ms INTEGER NOT NULL CHECK(first_observed_at_unix_ms >= 0),\n"
         "\t\t\t\tlast_activity_at_unix_ms INTEGER NOT NULL CHECK(last_activity_at_unix_ms >= 0),\n"
         "\t\t\t\tidentity_revision INTEGER NOT NULL DEFAULT 1 CHECK(identity_revision > 0),\n"
         "\t\t\t\tmessage_projection_version TEXT NOT NULL DEFAULT 'none',\n"
         "\t\t\t\tUNIQUE(agent_kind, origin_id, agent_session_id)\n"
         "\t\t\t) STRICT"},
      },
    },
    // 8
    {
      8,
      "omp_agent_kind",
      {},
      {
        {"provider_instances",
         "CREATE TABLE provider_instances (\n"
         "\t\t\t\tprovider_instance_pk INTEGER PRIMARY KEY,\n"
         "\t\t\t\torigin_id INTEGER NOT NULL REFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
         "\t\t\t\tprovider_instance_id TEXT NOT NULL CHECK(length(CAST(provider_instance_id AS BLOB)) BETWEEN 1 AND 256),\n"
         "\t\t\t\tagent_kind TEXT NOT NULL CHECK(agent_kind IN ('claude', 'codex', 'opencode', 'grok', 'pi', 'cursor', 'omp')),\n"
         "\t\t\t\tscope_handle TEXT NOT NULL CHECK(length(CAST(scope_handle AS BLOB)) BETWEEN 1 AND 256),\n"
         "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0),\n"
         "\t\t\t\tUNIQUE(origin_id, provider_instance_id),\n"
         "\t\t\t\tUNIQUE(origin_id, agent_kind, scope_handle)\n"
         "\t\t\t) STRICT"},
        {"agent_sessions",
         "CREATE TABLE agent_sessions (\n"
         "\t\t\t\tagent_session_pk INTEGER PRIMARY KEY,\n"
         "\t\t\t\torigin_id INTEGER NOT NULL REFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
         "\t\t\t\tagent_kind TEXT NOT NULL CHECK(agent_kind IN ('claude', 'codex', 'opencode', 'grok', 'pi', 'cursor', 'omp')),\n"
         "\t\t\t\tagent_session_id TEXT NOT NULL CHECK(length(CAST(agent_session_id AS BLOB)) BETWEEN 1 AND 4096),\n"
         "\t\t\t\tglobal_session_id TEXT NOT NULL UNIQUE CHECK(length(CAST(global_session_id AS BLOB)) BETWEEN 1 AND 4234),\n"
         "\t\t\t\ttitle TEXT NOT NULL DEFAULT '' CHECK(length(CAST(title AS BLOB)) <= 1024),\n"
         "\t\t\t\tcwd_summary TEXT NOT NULL DEFAULT '' CHECK(length(CAST(cwd_summary AS BLOB)) <= 2048),\n"
         "\t\t\t\tmetadata_observed_at_unix_ms INTEGER NOT NULL CHECK(metadata_observed_at_unix_ms >= 0),\n"
         "\t\t\t\tfirst_observed_at_unix_ms INTEGER NOT NULL CHECK(first_observed_at_unix_ms >= 0),\n"
         "\t\t\t\tlast_activity_at_unix_ms INTEGER NOT NULL CHECK(last_activity_at_unix_ms >= 0),\n"
         "\t\t\t\tidentity_revision INTEGER NOT NULL DEFAULT 1 CHECK(identity_revision > 0),\n"
         "\t\t\t\tmessage_projection_version TEXT NOT NULL DEFAULT 'none',\n"
         "\t\t\t\tUNIQUE(agent_kind, origin_id, agent_session_id)\n"
         "\t\t\t) STRICT"},
      },
    },
    // 9
    {
      9,
      "dsh_agent_kind",
      {},
      {
        {"provider_instances",
         "CREATE TABLE provider_instances (\n"
         "\t\t\t\tprovider_instance_pk INTEGER PRIMARY KEY,\n"
         "\t\t\t\torigin_id INTEGER NOT NULL REFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
         "\t\t\t\tprovider_instance_id TEXT NOT NULL CHECK(length(CAST(provider_instance_id AS BLOB)) BETWEEN 1 AND 256),\n"
         "\t\t\t\tagent_kind TEXT NOT NULL CHECK(agent_kind IN ('claude', 'codex', 'opencode', 'grok', 'pi', 'cursor', 'omp', 'dsh')),\n"
         "\t\t\t\tscope_handle TEXT NOT NULL CHECK(length(CAST(scope_handle AS BLOB)) BETWEEN 1 AND 256),\n"
         "\t\t\t\tcreated_at_unix_ms INTEGER NOT NULL CHECK(created_at_unix_ms >= 0),\n"
         "\t\t\t\tUNIQUE(origin_id, provider_instance_id),\n"
         "\t\t\t\tUNIQUE(origin_id, agent_kind, scope_handle)\n"
         "\t\t\t) STRICT"},
        {"agent_sessions",
         "CREATE TABLE agent_sessions (\n"
         "\t\t\t\tagent_session_pk INTEGER PRIMARY KEY,\n"
         "\t\t\t\torigin_id INTEGER NOT NULL REFERENCES origin_servers(origin_id) ON DELETE RESTRICT,\n"
         "\t\t\t\tagent_kind TEXT NOT NULL CHECK(agent_kind IN ('claude', 'codex', 'opencode', 'grok', 'pi', 'cursor', 'omp', 'dsh')),\n"
         "\t\t\t\tagent_session_id TEXT NOT NULL CHECK(length(CAST(agent_session_id AS BLOB)) BETWEEN 1 AND 4096),\n"
         "\t\t\t\tglobal_session_id TEXT NOT NULL UNIQUE CHECK(length(CAST(global_session_id AS BLOB)) BETWEEN 1 AND 4234),\n"
         "\t\t\t\ttitle TEXT NOT NULL DEFAULT '' CHECK(length(CAST(title AS BLOB)) <= 1024),\n"
         "\t\t\t\tcwd_summary TEXT NOT NULL DEFAULT '' CHECK(length(CAST(cwd_summary AS BLOB)) <= 2048),\n"
         "\t\t\t\tmetadata_observed_at_unix_ms INTEGER NOT NULL CHECK(metadata_observed_at_unix_ms >= 0),\n"
         "\t\t\t\tfirst_observed_at_unix_ms INTEGER NOT NULL CHECK(first_observed_at_unix_ms >= 0),\n"
         "\t\t\t\tlast_activity_at_unix_ms INTEGER NOT NULL CHECK(last_activity_at_unix_ms >= 0),\n"
         "\t\t\t\tidentity_revision INTEGER NOT NULL DEFAULT 1 CHECK(identity_revision > 0),\n"
         "\t\t\t\tmessage_projection_version TEXT NOT NULL DEFAULT 'none',\n"
         "\t\t\t\tUNIQUE(agent_kind, origin_id, agent_session_id)\n"
         "\t\t\t) STRICT"},
      },
    },
  };
  return *steps;
}

}  // namespace dravik2::storage::sqlite::detail
