# mavrel_export_kit(TARGET) -- lets plugin libraries that the program loads resolve the kit's
# functions, vtables and type information in the program itself. Everything of namespace mavrel
# is exported, so any inline code of the kit's headers finds what it calls; nothing of the
# libraries the program links is.
function(mavrel_export_kit target)
  foreach(pattern IN ITEMS _ZN6mavrel* _ZNK6mavrel* _ZTIN6mavrel* _ZTSN6mavrel* _ZTVN6mavrel*
                           _ZThn*_N6mavrel* _ZTv0_n*_N6mavrel*)
    target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=${pattern}")
  endforeach()
endfunction()
