#include "training/optimizer.hpp"

#include <string>
#include <vector>

#include "core/host.hpp"

namespace qm::training {
namespace {

// torch.optim.adam._single_tensor_adam as torch 2.x defines it: the
// positional parameters, then the keyword-only ones.
// clang-format off
constexpr const char* kAdamParameters[] = {
    "params", "grads", "exp_avgs", "exp_avg_sqs", "max_exp_avg_sqs", "state_steps", "grad_scale",
    "found_inf", "amsgrad", "has_complex", "beta1", "beta2", "lr", "weight_decay", "eps",
    "maximize", "capturable", "differentiable", "decoupled_weight_decay"};
// clang-format on

bool is_torch_own(py::handle obj, const char* module, const char* qualname) {
  return equals(py::getattr(obj, "__module__", py::none()), py::str(module)) &&
         equals(py::getattr(obj, "__qualname__", py::none()), py::str(qualname));
}

bool has_expected_parameters(py::handle fn) {
  py::object code = py::getattr(fn, "__code__", py::none());
  if (code.is_none()) return false;
  const auto count =
      code.attr("co_argcount").cast<size_t>() + code.attr("co_kwonlyargcount").cast<size_t>();
  py::tuple names = code.attr("co_varnames");
  if (count != std::size(kAdamParameters) || names.size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (names[i].cast<std::string>() != kAdamParameters[i]) return false;
  }
  return true;
}

bool is_empty_mapping(py::handle owner, const char* name) {
  return py::hasattr(owner, name) && !truth(owner.attr(name));
}

// The function Adam.step() would end in, when it is torch's own with nothing
// around it that the direct path would skip; None otherwise.
py::object direct_adam(const Call& call, py::handle lr) {
  py::object torch = call.lib("torch");
  py::object optim = call.lib("optim");
  py::none none;
  // Only on the CPU does Adam take the single-tensor path by default.
  if (!equals(call.sets.device.attr("type"), py::str("cpu"))) return none;
  // A tensor rate is copied and filled in place by the library; leave it to it.
  if (py::isinstance(lr, torch.attr("Tensor"))) return none;
  py::object schedulers = py::getattr(optim, "lr_scheduler", none);
  if (schedulers.is_none() ||
      !is_torch_own(py::getattr(optim, "Adam", none), "torch.optim.adam", "Adam") ||
      !is_torch_own(py::getattr(schedulers, "StepLR", none), "torch.optim.lr_scheduler",
                    "StepLR")) {
    return none;
  }
  // Adam's module, and the hooks that every optimizer's step() runs; torch.optim
  // exports neither module by name.
  py::object adam = py::module_::import("torch.optim.adam");
  py::object base = py::module_::import("torch.optim.optimizer");
  if (!is_empty_mapping(base, "_global_optimizer_pre_hooks") ||
      !is_empty_mapping(base, "_global_optimizer_post_hooks")) {
    return none;
  }
  py::object fn = py::getattr(adam, "_single_tensor_adam", none);
  const bool expected =
      is_torch_own(fn, "torch.optim.adam", "_single_tensor_adam") && has_expected_parameters(fn);
  return expected ? fn : none;
}

// `given` where the caller gave it, else the default.
py::object or_default(const py::object& given, double fallback) {
  return given ? given : py::float_(fallback);
}

// The library optimiser of option 'solverName', with the rate and only the
// options the caller gave (Adam) or all its options (SGD, RMSprop).
py::object library_optimizer(const Call& call, py::handle lr) {
  py::object optim = call.lib("optim");
  py::object params = call.network.model.attr("parameters")();
  const SolverChoice& s = call.choices.solver;
  if (s.name == Solver::sgdm) {
    return optim.attr("SGD")(params, lr, "momentum"_a = or_default(s.momentum, 0.9),
                             "weight_decay"_a = or_default(s.l2, 0.0));
  }
  if (s.name == Solver::rmsprop) {
    return optim.attr("RMSprop")(params, lr, "alpha"_a = or_default(s.squared_gradient_decay, 0.9),
                                 "eps"_a = or_default(s.epsilon, 1e-8),
                                 "weight_decay"_a = or_default(s.l2, 0.0));
  }
  py::dict extra;
  if (s.gradient_decay || s.squared_gradient_decay) {
    extra["betas"] = py::make_tuple(or_default(s.gradient_decay, 0.9),
                                    or_default(s.squared_gradient_decay, 0.999));
  }
  if (s.epsilon) extra["eps"] = s.epsilon;
  if (s.l2) extra["weight_decay"] = s.l2;
  return optim.attr("Adam")(params, "lr"_a = lr, **extra);
}

}  // namespace

std::optional<PendingAdam> make_optimizer(Call& call, py::object lr) {
  py::object adam =
      call.choices.solver.name == Solver::adam ? direct_adam(call, lr) : py::object(py::none());
  if (adam.is_none()) {
    call.training.optimizer = library_optimizer(call, lr);
    return std::nullopt;
  }
  // Adam.__init__'s check of the one argument given; the others are its defaults.
  if (!less_equal(py::float_(0.0), lr)) {
    throw py::value_error("Invalid learning rate: " + formatted(lr));
  }
  return PendingAdam{std::move(adam), std::move(lr)};
}

void make_schedule(Call& call, std::optional<PendingAdam> pending, py::object step_size,
                   py::object gamma) {
  Training& t = call.training;
  const bool schedule = call.choices.solver.schedule;
  if (pending) {
    py::object Tensor = call.lib("torch").attr("Tensor");
    if (!py::isinstance(step_size, Tensor) && !py::isinstance(gamma, Tensor)) {
      DirectAdam& direct = t.direct_adam.emplace();
      direct.adam = std::move(pending->adam);
      direct.lr = std::move(pending->lr);
      if (schedule) {
        direct.step_size = std::move(step_size);
        direct.gamma = std::move(gamma);
      }
      return;
    }
    t.optimizer = library_optimizer(call, pending->lr);
  }
  // LearnRateSchedule 'none': the rate stays; no schedule object, no steps.
  if (!schedule) return;
  t.lr_scheduler = call.lib("optim")
                       .attr("lr_scheduler")
                       .attr("StepLR")(t.optimizer, "step_size"_a = step_size, "gamma"_a = gamma);
}

namespace {

// torch's objects.
class LibraryOptimizer final : public Optimizer {
 public:
  explicit LibraryOptimizer(const Training& t)
      : optimizer_(t.optimizer), lr_scheduler_(t.lr_scheduler) {}
  void zero_grad() override { optimizer_.attr("zero_grad")(); }
  void step() override { optimizer_.attr("step")(); }
  void schedule_step() override {
    if (lr_scheduler_) lr_scheduler_.attr("step")();
  }
  py::object learn_rate() const override {
    return optimizer_.attr("param_groups")[py::int_(0)][py::str("lr")];
  }

 private:
  py::object optimizer_, lr_scheduler_;
};

// Adam.step() and StepLR.step() as the library objects run them, through
// torch's Adam function.
class DirectAdamOptimizer final : public Optimizer {
 public:
  DirectAdamOptimizer(const Call& call, const DirectAdam& direct)
      : torch_(call.lib("torch")),
        adam_(direct.adam),
        params_(call.network.model.attr("parameters")()),
        lr_(direct.lr),
        step_size_(direct.step_size),
        gamma_(direct.gamma) {
    state_.resize(params_.size());
    // torch.optim.optimizer._get_scalar_dtype
    scalar_dtype_ = torch_.attr("get_default_dtype")().is(torch_.attr("float64"))
                        ? torch_.attr("float64")
                        : torch_.attr("float32");
    // Adam's defaults where the caller gave nothing, as the library's Adam has them.
    const SolverChoice& solver = call.choices.solver;
    beta1_ = or_default(solver.gradient_decay, 0.9);
    beta2_ = or_default(solver.squared_gradient_decay, 0.999);
    eps_ = or_default(solver.epsilon, 1e-8);
    weight_decay_ = solver.l2 ? solver.l2 : py::int_(0);
    last_epoch_ = py::int_(0);  // StepLR's constructor has taken its initial step
  }

  void zero_grad() override {
    for (py::handle p : params_) {
      if (!p.attr("grad").is_none()) p.attr("grad") = py::none();
    }
  }

  void step() override {
    // Adam._init_group
    py::list params, grads, exp_avgs, exp_avg_sqs, state_steps;
    bool has_complex = false;
    py::object is_complex = torch_.attr("is_complex");
    for (size_t i = 0; i < state_.size(); ++i) {
      py::object p = params_[i];
      py::object grad = p.attr("grad");
      if (grad.is_none()) continue;
      has_complex = has_complex || truth(is_complex(p));
      State& s = state_[i];
      if (!s.step) {
        py::object preserve = torch_.attr("preserve_format");
        s.step = torch_.attr("tensor")(0.0, "dtype"_a = scalar_dtype_);
        s.exp_avg = torch_.attr("zeros_like")(p, "memory_format"_a = preserve);
        s.exp_avg_sq = torch_.attr("zeros_like")(p, "memory_format"_a = preserve);
      }
      params.append(p);
      grads.append(grad);
      exp_avgs.append(s.exp_avg);
      exp_avg_sqs.append(s.exp_avg_sq);
      state_steps.append(s.step);
    }
    with_statement(torch_.attr("no_grad")(), [&] {
      adam_(params, grads, exp_avgs, exp_avg_sqs, py::list(), state_steps,
            "grad_scale"_a = py::none(), "found_inf"_a = py::none(), "amsgrad"_a = false,
            "has_complex"_a = has_complex, "beta1"_a = beta1_, "beta2"_a = beta2_, "lr"_a = lr_,
            "weight_decay"_a = weight_decay_, "eps"_a = eps_, "maximize"_a = false,
            "capturable"_a = false, "differentiable"_a = false, "decoupled_weight_decay"_a = false);
    });
  }

  void schedule_step() override {
    if (!step_size_) return;  // LearnRateSchedule 'none'
    // StepLR.get_lr, in the host's arithmetic on the caller's values.
    last_epoch_ = last_epoch_ + py::int_(1);
    if (equals(last_epoch_, py::int_(0)) ||
        not_equals(remainder(last_epoch_, step_size_), py::int_(0))) {
      return;
    }
    lr_ = lr_ * gamma_;
  }

  py::object learn_rate() const override { return lr_; }

 private:
  struct State {
    py::object exp_avg, exp_avg_sq, step;
  };
  py::object torch_, adam_;
  py::list params_;
  std::vector<State> state_;  // one per parameter, made at its first step with a gradient
  py::object lr_, step_size_, gamma_;
  py::object scalar_dtype_, last_epoch_, beta1_, beta2_, eps_, weight_decay_;
};

}  // namespace

std::unique_ptr<Optimizer> optimizer_for(const Call& call) {
  const Training& t = call.training;
  if (t.direct_adam) return std::make_unique<DirectAdamOptimizer>(call, *t.direct_adam);
  return std::make_unique<LibraryOptimizer>(t);
}

}  // namespace qm::training
