# The pair engine's evaluate, lean one-pass and owner passes, the pair intermediates and the pair
# release (included from this folder's CMakeLists.txt).
qvn_subsystem(ngx_pair_engine
  WIN
    pair_resources_win.cpp
    owner_pass_win.cpp
    texture_boost_win.cpp
    lean_evaluate_win.cpp
    pair_evaluate_win.cpp
    pair_growth_win.cpp
    pair_release_win.cpp
    model_update_log_win.cpp
  WIN_LIBS qvn_ngx_pairs_win qvn_ngx_chain_stages_win qvn_control_core
)

# The pair engine's answers to the teardown's quiescence proofs (in the add-on only).
qvn_subsystem(ngx_pair_teardown
  WIN
    pair_teardown_inputs_win.cpp
  WIN_LIBS qvn_ngx_pair_engine_win qvn_submission_core
)

# The per-pass history reset over the pair table, the native records and the shared Present-route
# instance, and the usable private pass count.
qvn_subsystem(ngx_pass_history_reset
  WIN
    pass_history_reset_win.cpp
  WIN_LIBS qvn_ngx_pairs_win qvn_ngx_features_win qvn_control_core qvn_ngx_thunks_win qvn_config_core
)
