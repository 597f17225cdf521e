#pragma once

#include <string>

namespace test_support {

// An SBML model of the decay dA/dt = -k A (k = 0.5) from A(0) = 4 in a
// compartment of size 2 (the rate law's amount per time over the size, so
// A(t) = 4 exp(-k t)), with `extra` SBML before the model's end.
inline std::string decay_model(const std::string& extra) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version1/core" level="3" version="1">
  <model id="decay_model">
    <listOfCompartments><compartment id="cell" size="2" constant="true" spatialDimensions="3"/></listOfCompartments>
    <listOfSpecies>
      <species id="A" compartment="cell" initialConcentration="4" hasOnlySubstanceUnits="false"
               boundaryCondition="false" constant="false"/>
    </listOfSpecies>
    <listOfParameters><parameter id="k" value="0.5" constant="true"/></listOfParameters>
    <listOfReactions>
      <reaction id="decay" reversible="false" fast="false">
        <listOfReactants><speciesReference species="A" stoichiometry="1" constant="true"/></listOfReactants>
        <kineticLaw><math xmlns="http://www.w3.org/1998/Math/MathML">
          <apply><times/><ci>cell</ci><ci>k</ci><ci>A</ci></apply></math></kineticLaw>
      </reaction>
    </listOfReactions>)" + extra + R"(
  </model>
</sbml>
)";
}

}  // namespace test_support
