target_link_libraries(ir_bench PRIVATE vek_verify vek_ir)
